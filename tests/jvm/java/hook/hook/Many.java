package hook;

import java.util.concurrent.CyclicBarrier;
import java.util.function.IntSupplier;

/**
 * 300 small nested classes, loaded by 8 threads at once, each thread going
 * through all of them from its own starting point. Prints "many ok" when
 * every thread saw every class answer with its own number.
 * (Generated; the nested classes differ only in their number.)
 */
public class Many {
    static final int COUNT = 300;
    static final int THREADS = 8;

    public static void main(String[] args) throws Exception {
        CyclicBarrier start = new CyclicBarrier(THREADS);
        long[] sums = new long[THREADS];
        Throwable[] failures = new Throwable[THREADS];
        Thread[] threads = new Thread[THREADS];
        for (int t = 0; t < THREADS; t++) {
            final int id = t;
            threads[t] = new Thread(() -> {
                try {
                    start.await();
                    long sum = 0;
                    for (int k = 0; k < COUNT; k++) {
                        int i = (k + id * 37) % COUNT;
                        String name = String.format("hook.Many$C%03d", i);
                        IntSupplier s = (IntSupplier) Class.forName(name)
                                .getDeclaredConstructor().newInstance();
                        if (s.getAsInt() != i) throw new IllegalStateException(name);
                        sum += s.getAsInt();
                    }
                    sums[id] = sum;
                } catch (Throwable e) {
                    failures[id] = e;
                }
            });
            threads[t].start();
        }
        boolean ok = true;
        for (int t = 0; t < THREADS; t++) {
            threads[t].join();
            if (failures[t] != null) {
                failures[t].printStackTrace();
                ok = false;
            } else if (sums[t] != (long) COUNT * (COUNT - 1) / 2) {
                ok = false;
            }
        }
        System.out.println(ok ? "many ok" : "many FAILED");
        if (!ok) System.exit(1);
    }

    public static final class C000 implements IntSupplier {
        public int getAsInt() {
            return 0;
        }
    }

    public static final class C001 implements IntSupplier {
        public int getAsInt() {
            return 1;
        }
    }

    public static final class C002 implements IntSupplier {
        public int getAsInt() {
            return 2;
        }
    }

    public static final class C003 implements IntSupplier {
        public int getAsInt() {
            return 3;
        }
    }

    public static final class C004 implements IntSupplier {
        public int getAsInt() {
            return 4;
        }
    }

    public static final class C005 implements IntSupplier {
        public int getAsInt() {
            return 5;
        }
    }

    public static final class C006 implements IntSupplier {
        public int getAsInt() {
            return 6;
        }
    }

    public static final class C007 implements IntSupplier {
        public int getAsInt() {
            return 7;
        }
    }

    public static final class C008 implements IntSupplier {
        public int getAsInt() {
            return 8;
        }
    }

    public static final class C009 implements IntSupplier {
        public int getAsInt() {
            return 9;
        }
    }

    public static final class C010 implements IntSupplier {
        public int getAsInt() {
            return 10;
        }
    }

    public static final class C011 implements IntSupplier {
        public int getAsInt() {
            return 11;
        }
    }

    public static final class C012 implements IntSupplier {
        public int getAsInt() {
            return 12;
        }
    }

    public static final class C013 implements IntSupplier {
        public int getAsInt() {
            return 13;
        }
    }

    public static final class C014 implements IntSupplier {
        public int getAsInt() {
            return 14;
        }
    }

    public static final class C015 implements IntSupplier {
        public int getAsInt() {
            return 15;
        }
    }

    public static final class C016 implements IntSupplier {
        public int getAsInt() {
            return 16;
        }
    }

    public static final class C017 implements IntSupplier {
        public int getAsInt() {
            return 17;
        }
    }

    public static final class C018 implements IntSupplier {
        public int getAsInt() {
            return 18;
        }
    }

    public static final class C019 implements IntSupplier {
        public int getAsInt() {
            return 19;
        }
    }

    public static final class C020 implements IntSupplier {
        public int getAsInt() {
            return 20;
        }
    }

    public static final class C021 implements IntSupplier {
        public int getAsInt() {
            return 21;
        }
    }

    public static final class C022 implements IntSupplier {
        public int getAsInt() {
            return 22;
        }
    }

    public static final class C023 implements IntSupplier {
        public int getAsInt() {
            return 23;
        }
    }

    public static final class C024 implements IntSupplier {
        public int getAsInt() {
            return 24;
        }
    }

    public static final class C025 implements IntSupplier {
        public int getAsInt() {
            return 25;
        }
    }

    public static final class C026 implements IntSupplier {
        public int getAsInt() {
            return 26;
        }
    }

    public static final class C027 implements IntSupplier {
        public int getAsInt() {
            return 27;
        }
    }

    public static final class C028 implements IntSupplier {
        public int getAsInt() {
            return 28;
        }
    }

    public static final class C029 implements IntSupplier {
        public int getAsInt() {
            return 29;
        }
    }

    public static final class C030 implements IntSupplier {
        public int getAsInt() {
            return 30;
        }
    }

    public static final class C031 implements IntSupplier {
        public int getAsInt() {
            return 31;
        }
    }

    public static final class C032 implements IntSupplier {
        public int getAsInt() {
            return 32;
        }
    }

    public static final class C033 implements IntSupplier {
        public int getAsInt() {
            return 33;
        }
    }

    public static final class C034 implements IntSupplier {
        public int getAsInt() {
            return 34;
        }
    }

    public static final class C035 implements IntSupplier {
        public int getAsInt() {
            return 35;
        }
    }

    public static final class C036 implements IntSupplier {
        public int getAsInt() {
            return 36;
        }
    }

    public static final class C037 implements IntSupplier {
        public int getAsInt() {
            return 37;
        }
    }

    public static final class C038 implements IntSupplier {
        public int getAsInt() {
            return 38;
        }
    }

    public static final class C039 implements IntSupplier {
        public int getAsInt() {
            return 39;
        }
    }

    public static final class C040 implements IntSupplier {
        public int getAsInt() {
            return 40;
        }
    }

    public static final class C041 implements IntSupplier {
        public int getAsInt() {
            return 41;
        }
    }

    public static final class C042 implements IntSupplier {
        public int getAsInt() {
            return 42;
        }
    }

    public static final class C043 implements IntSupplier {
        public int getAsInt() {
            return 43;
        }
    }

    public static final class C044 implements IntSupplier {
        public int getAsInt() {
            return 44;
        }
    }

    public static final class C045 implements IntSupplier {
        public int getAsInt() {
            return 45;
        }
    }

    public static final class C046 implements IntSupplier {
        public int getAsInt() {
            return 46;
        }
    }

    public static final class C047 implements IntSupplier {
        public int getAsInt() {
            return 47;
        }
    }

    public static final class C048 implements IntSupplier {
        public int getAsInt() {
            return 48;
        }
    }

    public static final class C049 implements IntSupplier {
        public int getAsInt() {
            return 49;
        }
    }

    public static final class C050 implements IntSupplier {
        public int getAsInt() {
            return 50;
        }
    }

    public static final class C051 implements IntSupplier {
        public int getAsInt() {
            return 51;
        }
    }

    public static final class C052 implements IntSupplier {
        public int getAsInt() {
            return 52;
        }
    }

    public static final class C053 implements IntSupplier {
        public int getAsInt() {
            return 53;
        }
    }

    public static final class C054 implements IntSupplier {
        public int getAsInt() {
            return 54;
        }
    }

    public static final class C055 implements IntSupplier {
        public int getAsInt() {
            return 55;
        }
    }

    public static final class C056 implements IntSupplier {
        public int getAsInt() {
            return 56;
        }
    }

    public static final class C057 implements IntSupplier {
        public int getAsInt() {
            return 57;
        }
    }

    public static final class C058 implements IntSupplier {
        public int getAsInt() {
            return 58;
        }
    }

    public static final class C059 implements IntSupplier {
        public int getAsInt() {
            return 59;
        }
    }

    public static final class C060 implements IntSupplier {
        public int getAsInt() {
            return 60;
        }
    }

    public static final class C061 implements IntSupplier {
        public int getAsInt() {
            return 61;
        }
    }

    public static final class C062 implements IntSupplier {
        public int getAsInt() {
            return 62;
        }
    }

    public static final class C063 implements IntSupplier {
        public int getAsInt() {
            return 63;
        }
    }

    public static final class C064 implements IntSupplier {
        public int getAsInt() {
            return 64;
        }
    }

    public static final class C065 implements IntSupplier {
        public int getAsInt() {
            return 65;
        }
    }

    public static final class C066 implements IntSupplier {
        public int getAsInt() {
            return 66;
        }
    }

    public static final class C067 implements IntSupplier {
        public int getAsInt() {
            return 67;
        }
    }

    public static final class C068 implements IntSupplier {
        public int getAsInt() {
            return 68;
        }
    }

    public static final class C069 implements IntSupplier {
        public int getAsInt() {
            return 69;
        }
    }

    public static final class C070 implements IntSupplier {
        public int getAsInt() {
            return 70;
        }
    }

    public static final class C071 implements IntSupplier {
        public int getAsInt() {
            return 71;
        }
    }

    public static final class C072 implements IntSupplier {
        public int getAsInt() {
            return 72;
        }
    }

    public static final class C073 implements IntSupplier {
        public int getAsInt() {
            return 73;
        }
    }

    public static final class C074 implements IntSupplier {
        public int getAsInt() {
            return 74;
        }
    }

    public static final class C075 implements IntSupplier {
        public int getAsInt() {
            return 75;
        }
    }

    public static final class C076 implements IntSupplier {
        public int getAsInt() {
            return 76;
        }
    }

    public static final class C077 implements IntSupplier {
        public int getAsInt() {
            return 77;
        }
    }

    public static final class C078 implements IntSupplier {
        public int getAsInt() {
            return 78;
        }
    }

    public static final class C079 implements IntSupplier {
        public int getAsInt() {
            return 79;
        }
    }

    public static final class C080 implements IntSupplier {
        public int getAsInt() {
            return 80;
        }
    }

    public static final class C081 implements IntSupplier {
        public int getAsInt() {
            return 81;
        }
    }

    public static final class C082 implements IntSupplier {
        public int getAsInt() {
            return 82;
        }
    }

    public static final class C083 implements IntSupplier {
        public int getAsInt() {
            return 83;
        }
    }

    public static final class C084 implements IntSupplier {
        public int getAsInt() {
            return 84;
        }
    }

    public static final class C085 implements IntSupplier {
        public int getAsInt() {
            return 85;
        }
    }

    public static final class C086 implements IntSupplier {
        public int getAsInt() {
            return 86;
        }
    }

    public static final class C087 implements IntSupplier {
        public int getAsInt() {
            return 87;
        }
    }

    public static final class C088 implements IntSupplier {
        public int getAsInt() {
            return 88;
        }
    }

    public static final class C089 implements IntSupplier {
        public int getAsInt() {
            return 89;
        }
    }

    public static final class C090 implements IntSupplier {
        public int getAsInt() {
            return 90;
        }
    }

    public static final class C091 implements IntSupplier {
        public int getAsInt() {
            return 91;
        }
    }

    public static final class C092 implements IntSupplier {
        public int getAsInt() {
            return 92;
        }
    }

    public static final class C093 implements IntSupplier {
        public int getAsInt() {
            return 93;
        }
    }

    public static final class C094 implements IntSupplier {
        public int getAsInt() {
            return 94;
        }
    }

    public static final class C095 implements IntSupplier {
        public int getAsInt() {
            return 95;
        }
    }

    public static final class C096 implements IntSupplier {
        public int getAsInt() {
            return 96;
        }
    }

    public static final class C097 implements IntSupplier {
        public int getAsInt() {
            return 97;
        }
    }

    public static final class C098 implements IntSupplier {
        public int getAsInt() {
            return 98;
        }
    }

    public static final class C099 implements IntSupplier {
        public int getAsInt() {
            return 99;
        }
    }

    public static final class C100 implements IntSupplier {
        public int getAsInt() {
            return 100;
        }
    }

    public static final class C101 implements IntSupplier {
        public int getAsInt() {
            return 101;
        }
    }

    public static final class C102 implements IntSupplier {
        public int getAsInt() {
            return 102;
        }
    }

    public static final class C103 implements IntSupplier {
        public int getAsInt() {
            return 103;
        }
    }

    public static final class C104 implements IntSupplier {
        public int getAsInt() {
            return 104;
        }
    }

    public static final class C105 implements IntSupplier {
        public int getAsInt() {
            return 105;
        }
    }

    public static final class C106 implements IntSupplier {
        public int getAsInt() {
            return 106;
        }
    }

    public static final class C107 implements IntSupplier {
        public int getAsInt() {
            return 107;
        }
    }

    public static final class C108 implements IntSupplier {
        public int getAsInt() {
            return 108;
        }
    }

    public static final class C109 implements IntSupplier {
        public int getAsInt() {
            return 109;
        }
    }

    public static final class C110 implements IntSupplier {
        public int getAsInt() {
            return 110;
        }
    }

    public static final class C111 implements IntSupplier {
        public int getAsInt() {
            return 111;
        }
    }

    public static final class C112 implements IntSupplier {
        public int getAsInt() {
            return 112;
        }
    }

    public static final class C113 implements IntSupplier {
        public int getAsInt() {
            return 113;
        }
    }

    public static final class C114 implements IntSupplier {
        public int getAsInt() {
            return 114;
        }
    }

    public static final class C115 implements IntSupplier {
        public int getAsInt() {
            return 115;
        }
    }

    public static final class C116 implements IntSupplier {
        public int getAsInt() {
            return 116;
        }
    }

    public static final class C117 implements IntSupplier {
        public int getAsInt() {
            return 117;
        }
    }

    public static final class C118 implements IntSupplier {
        public int getAsInt() {
            return 118;
        }
    }

    public static final class C119 implements IntSupplier {
        public int getAsInt() {
            return 119;
        }
    }

    public static final class C120 implements IntSupplier {
        public int getAsInt() {
            return 120;
        }
    }

    public static final class C121 implements IntSupplier {
        public int getAsInt() {
            return 121;
        }
    }

    public static final class C122 implements IntSupplier {
        public int getAsInt() {
            return 122;
        }
    }

    public static final class C123 implements IntSupplier {
        public int getAsInt() {
            return 123;
        }
    }

    public static final class C124 implements IntSupplier {
        public int getAsInt() {
            return 124;
        }
    }

    public static final class C125 implements IntSupplier {
        public int getAsInt() {
            return 125;
        }
    }

    public static final class C126 implements IntSupplier {
        public int getAsInt() {
            return 126;
        }
    }

    public static final class C127 implements IntSupplier {
        public int getAsInt() {
            return 127;
        }
    }

    public static final class C128 implements IntSupplier {
        public int getAsInt() {
            return 128;
        }
    }

    public static final class C129 implements IntSupplier {
        public int getAsInt() {
            return 129;
        }
    }

    public static final class C130 implements IntSupplier {
        public int getAsInt() {
            return 130;
        }
    }

    public static final class C131 implements IntSupplier {
        public int getAsInt() {
            return 131;
        }
    }

    public static final class C132 implements IntSupplier {
        public int getAsInt() {
            return 132;
        }
    }

    public static final class C133 implements IntSupplier {
        public int getAsInt() {
            return 133;
        }
    }

    public static final class C134 implements IntSupplier {
        public int getAsInt() {
            return 134;
        }
    }

    public static final class C135 implements IntSupplier {
        public int getAsInt() {
            return 135;
        }
    }

    public static final class C136 implements IntSupplier {
        public int getAsInt() {
            return 136;
        }
    }

    public static final class C137 implements IntSupplier {
        public int getAsInt() {
            return 137;
        }
    }

    public static final class C138 implements IntSupplier {
        public int getAsInt() {
            return 138;
        }
    }

    public static final class C139 implements IntSupplier {
        public int getAsInt() {
            return 139;
        }
    }

    public static final class C140 implements IntSupplier {
        public int getAsInt() {
            return 140;
        }
    }

    public static final class C141 implements IntSupplier {
        public int getAsInt() {
            return 141;
        }
    }

    public static final class C142 implements IntSupplier {
        public int getAsInt() {
            return 142;
        }
    }

    public static final class C143 implements IntSupplier {
        public int getAsInt() {
            return 143;
        }
    }

    public static final class C144 implements IntSupplier {
        public int getAsInt() {
            return 144;
        }
    }

    public static final class C145 implements IntSupplier {
        public int getAsInt() {
            return 145;
        }
    }

    public static final class C146 implements IntSupplier {
        public int getAsInt() {
            return 146;
        }
    }

    public static final class C147 implements IntSupplier {
        public int getAsInt() {
            return 147;
        }
    }

    public static final class C148 implements IntSupplier {
        public int getAsInt() {
            return 148;
        }
    }

    public static final class C149 implements IntSupplier {
        public int getAsInt() {
            return 149;
        }
    }

    public static final class C150 implements IntSupplier {
        public int getAsInt() {
            return 150;
        }
    }

    public static final class C151 implements IntSupplier {
        public int getAsInt() {
            return 151;
        }
    }

    public static final class C152 implements IntSupplier {
        public int getAsInt() {
            return 152;
        }
    }

    public static final class C153 implements IntSupplier {
        public int getAsInt() {
            return 153;
        }
    }

    public static final class C154 implements IntSupplier {
        public int getAsInt() {
            return 154;
        }
    }

    public static final class C155 implements IntSupplier {
        public int getAsInt() {
            return 155;
        }
    }

    public static final class C156 implements IntSupplier {
        public int getAsInt() {
            return 156;
        }
    }

    public static final class C157 implements IntSupplier {
        public int getAsInt() {
            return 157;
        }
    }

    public static final class C158 implements IntSupplier {
        public int getAsInt() {
            return 158;
        }
    }

    public static final class C159 implements IntSupplier {
        public int getAsInt() {
            return 159;
        }
    }

    public static final class C160 implements IntSupplier {
        public int getAsInt() {
            return 160;
        }
    }

    public static final class C161 implements IntSupplier {
        public int getAsInt() {
            return 161;
        }
    }

    public static final class C162 implements IntSupplier {
        public int getAsInt() {
            return 162;
        }
    }

    public static final class C163 implements IntSupplier {
        public int getAsInt() {
            return 163;
        }
    }

    public static final class C164 implements IntSupplier {
        public int getAsInt() {
            return 164;
        }
    }

    public static final class C165 implements IntSupplier {
        public int getAsInt() {
            return 165;
        }
    }

    public static final class C166 implements IntSupplier {
        public int getAsInt() {
            return 166;
        }
    }

    public static final class C167 implements IntSupplier {
        public int getAsInt() {
            return 167;
        }
    }

    public static final class C168 implements IntSupplier {
        public int getAsInt() {
            return 168;
        }
    }

    public static final class C169 implements IntSupplier {
        public int getAsInt() {
            return 169;
        }
    }

    public static final class C170 implements IntSupplier {
        public int getAsInt() {
            return 170;
        }
    }

    public static final class C171 implements IntSupplier {
        public int getAsInt() {
            return 171;
        }
    }

    public static final class C172 implements IntSupplier {
        public int getAsInt() {
            return 172;
        }
    }

    public static final class C173 implements IntSupplier {
        public int getAsInt() {
            return 173;
        }
    }

    public static final class C174 implements IntSupplier {
        public int getAsInt() {
            return 174;
        }
    }

    public static final class C175 implements IntSupplier {
        public int getAsInt() {
            return 175;
        }
    }

    public static final class C176 implements IntSupplier {
        public int getAsInt() {
            return 176;
        }
    }

    public static final class C177 implements IntSupplier {
        public int getAsInt() {
            return 177;
        }
    }

    public static final class C178 implements IntSupplier {
        public int getAsInt() {
            return 178;
        }
    }

    public static final class C179 implements IntSupplier {
        public int getAsInt() {
            return 179;
        }
    }

    public static final class C180 implements IntSupplier {
        public int getAsInt() {
            return 180;
        }
    }

    public static final class C181 implements IntSupplier {
        public int getAsInt() {
            return 181;
        }
    }

    public static final class C182 implements IntSupplier {
        public int getAsInt() {
            return 182;
        }
    }

    public static final class C183 implements IntSupplier {
        public int getAsInt() {
            return 183;
        }
    }

    public static final class C184 implements IntSupplier {
        public int getAsInt() {
            return 184;
        }
    }

    public static final class C185 implements IntSupplier {
        public int getAsInt() {
            return 185;
        }
    }

    public static final class C186 implements IntSupplier {
        public int getAsInt() {
            return 186;
        }
    }

    public static final class C187 implements IntSupplier {
        public int getAsInt() {
            return 187;
        }
    }

    public static final class C188 implements IntSupplier {
        public int getAsInt() {
            return 188;
        }
    }

    public static final class C189 implements IntSupplier {
        public int getAsInt() {
            return 189;
        }
    }

    public static final class C190 implements IntSupplier {
        public int getAsInt() {
            return 190;
        }
    }

    public static final class C191 implements IntSupplier {
        public int getAsInt() {
            return 191;
        }
    }

    public static final class C192 implements IntSupplier {
        public int getAsInt() {
            return 192;
        }
    }

    public static final class C193 implements IntSupplier {
        public int getAsInt() {
            return 193;
        }
    }

    public static final class C194 implements IntSupplier {
        public int getAsInt() {
            return 194;
        }
    }

    public static final class C195 implements IntSupplier {
        public int getAsInt() {
            return 195;
        }
    }

    public static final class C196 implements IntSupplier {
        public int getAsInt() {
            return 196;
        }
    }

    public static final class C197 implements IntSupplier {
        public int getAsInt() {
            return 197;
        }
    }

    public static final class C198 implements IntSupplier {
        public int getAsInt() {
            return 198;
        }
    }

    public static final class C199 implements IntSupplier {
        public int getAsInt() {
            return 199;
        }
    }

    public static final class C200 implements IntSupplier {
        public int getAsInt() {
            return 200;
        }
    }

    public static final class C201 implements IntSupplier {
        public int getAsInt() {
            return 201;
        }
    }

    public static final class C202 implements IntSupplier {
        public int getAsInt() {
            return 202;
        }
    }

    public static final class C203 implements IntSupplier {
        public int getAsInt() {
            return 203;
        }
    }

    public static final class C204 implements IntSupplier {
        public int getAsInt() {
            return 204;
        }
    }

    public static final class C205 implements IntSupplier {
        public int getAsInt() {
            return 205;
        }
    }

    public static final class C206 implements IntSupplier {
        public int getAsInt() {
            return 206;
        }
    }

    public static final class C207 implements IntSupplier {
        public int getAsInt() {
            return 207;
        }
    }

    public static final class C208 implements IntSupplier {
        public int getAsInt() {
            return 208;
        }
    }

    public static final class C209 implements IntSupplier {
        public int getAsInt() {
            return 209;
        }
    }

    public static final class C210 implements IntSupplier {
        public int getAsInt() {
            return 210;
        }
    }

    public static final class C211 implements IntSupplier {
        public int getAsInt() {
            return 211;
        }
    }

    public static final class C212 implements IntSupplier {
        public int getAsInt() {
            return 212;
        }
    }

    public static final class C213 implements IntSupplier {
        public int getAsInt() {
            return 213;
        }
    }

    public static final class C214 implements IntSupplier {
        public int getAsInt() {
            return 214;
        }
    }

    public static final class C215 implements IntSupplier {
        public int getAsInt() {
            return 215;
        }
    }

    public static final class C216 implements IntSupplier {
        public int getAsInt() {
            return 216;
        }
    }

    public static final class C217 implements IntSupplier {
        public int getAsInt() {
            return 217;
        }
    }

    public static final class C218 implements IntSupplier {
        public int getAsInt() {
            return 218;
        }
    }

    public static final class C219 implements IntSupplier {
        public int getAsInt() {
            return 219;
        }
    }

    public static final class C220 implements IntSupplier {
        public int getAsInt() {
            return 220;
        }
    }

    public static final class C221 implements IntSupplier {
        public int getAsInt() {
            return 221;
        }
    }

    public static final class C222 implements IntSupplier {
        public int getAsInt() {
            return 222;
        }
    }

    public static final class C223 implements IntSupplier {
        public int getAsInt() {
            return 223;
        }
    }

    public static final class C224 implements IntSupplier {
        public int getAsInt() {
            return 224;
        }
    }

    public static final class C225 implements IntSupplier {
        public int getAsInt() {
            return 225;
        }
    }

    public static final class C226 implements IntSupplier {
        public int getAsInt() {
            return 226;
        }
    }

    public static final class C227 implements IntSupplier {
        public int getAsInt() {
            return 227;
        }
    }

    public static final class C228 implements IntSupplier {
        public int getAsInt() {
            return 228;
        }
    }

    public static final class C229 implements IntSupplier {
        public int getAsInt() {
            return 229;
        }
    }

    public static final class C230 implements IntSupplier {
        public int getAsInt() {
            return 230;
        }
    }

    public static final class C231 implements IntSupplier {
        public int getAsInt() {
            return 231;
        }
    }

    public static final class C232 implements IntSupplier {
        public int getAsInt() {
            return 232;
        }
    }

    public static final class C233 implements IntSupplier {
        public int getAsInt() {
            return 233;
        }
    }

    public static final class C234 implements IntSupplier {
        public int getAsInt() {
            return 234;
        }
    }

    public static final class C235 implements IntSupplier {
        public int getAsInt() {
            return 235;
        }
    }

    public static final class C236 implements IntSupplier {
        public int getAsInt() {
            return 236;
        }
    }

    public static final class C237 implements IntSupplier {
        public int getAsInt() {
            return 237;
        }
    }

    public static final class C238 implements IntSupplier {
        public int getAsInt() {
            return 238;
        }
    }

    public static final class C239 implements IntSupplier {
        public int getAsInt() {
            return 239;
        }
    }

    public static final class C240 implements IntSupplier {
        public int getAsInt() {
            return 240;
        }
    }

    public static final class C241 implements IntSupplier {
        public int getAsInt() {
            return 241;
        }
    }

    public static final class C242 implements IntSupplier {
        public int getAsInt() {
            return 242;
        }
    }

    public static final class C243 implements IntSupplier {
        public int getAsInt() {
            return 243;
        }
    }

    public static final class C244 implements IntSupplier {
        public int getAsInt() {
            return 244;
        }
    }

    public static final class C245 implements IntSupplier {
        public int getAsInt() {
            return 245;
        }
    }

    public static final class C246 implements IntSupplier {
        public int getAsInt() {
            return 246;
        }
    }

    public static final class C247 implements IntSupplier {
        public int getAsInt() {
            return 247;
        }
    }

    public static final class C248 implements IntSupplier {
        public int getAsInt() {
            return 248;
        }
    }

    public static final class C249 implements IntSupplier {
        public int getAsInt() {
            return 249;
        }
    }

    public static final class C250 implements IntSupplier {
        public int getAsInt() {
            return 250;
        }
    }

    public static final class C251 implements IntSupplier {
        public int getAsInt() {
            return 251;
        }
    }

    public static final class C252 implements IntSupplier {
        public int getAsInt() {
            return 252;
        }
    }

    public static final class C253 implements IntSupplier {
        public int getAsInt() {
            return 253;
        }
    }

    public static final class C254 implements IntSupplier {
        public int getAsInt() {
            return 254;
        }
    }

    public static final class C255 implements IntSupplier {
        public int getAsInt() {
            return 255;
        }
    }

    public static final class C256 implements IntSupplier {
        public int getAsInt() {
            return 256;
        }
    }

    public static final class C257 implements IntSupplier {
        public int getAsInt() {
            return 257;
        }
    }

    public static final class C258 implements IntSupplier {
        public int getAsInt() {
            return 258;
        }
    }

    public static final class C259 implements IntSupplier {
        public int getAsInt() {
            return 259;
        }
    }

    public static final class C260 implements IntSupplier {
        public int getAsInt() {
            return 260;
        }
    }

    public static final class C261 implements IntSupplier {
        public int getAsInt() {
            return 261;
        }
    }

    public static final class C262 implements IntSupplier {
        public int getAsInt() {
            return 262;
        }
    }

    public static final class C263 implements IntSupplier {
        public int getAsInt() {
            return 263;
        }
    }

    public static final class C264 implements IntSupplier {
        public int getAsInt() {
            return 264;
        }
    }

    public static final class C265 implements IntSupplier {
        public int getAsInt() {
            return 265;
        }
    }

    public static final class C266 implements IntSupplier {
        public int getAsInt() {
            return 266;
        }
    }

    public static final class C267 implements IntSupplier {
        public int getAsInt() {
            return 267;
        }
    }

    public static final class C268 implements IntSupplier {
        public int getAsInt() {
            return 268;
        }
    }

    public static final class C269 implements IntSupplier {
        public int getAsInt() {
            return 269;
        }
    }

    public static final class C270 implements IntSupplier {
        public int getAsInt() {
            return 270;
        }
    }

    public static final class C271 implements IntSupplier {
        public int getAsInt() {
            return 271;
        }
    }

    public static final class C272 implements IntSupplier {
        public int getAsInt() {
            return 272;
        }
    }

    public static final class C273 implements IntSupplier {
        public int getAsInt() {
            return 273;
        }
    }

    public static final class C274 implements IntSupplier {
        public int getAsInt() {
            return 274;
        }
    }

    public static final class C275 implements IntSupplier {
        public int getAsInt() {
            return 275;
        }
    }

    public static final class C276 implements IntSupplier {
        public int getAsInt() {
            return 276;
        }
    }

    public static final class C277 implements IntSupplier {
        public int getAsInt() {
            return 277;
        }
    }

    public static final class C278 implements IntSupplier {
        public int getAsInt() {
            return 278;
        }
    }

    public static final class C279 implements IntSupplier {
        public int getAsInt() {
            return 279;
        }
    }

    public static final class C280 implements IntSupplier {
        public int getAsInt() {
            return 280;
        }
    }

    public static final class C281 implements IntSupplier {
        public int getAsInt() {
            return 281;
        }
    }

    public static final class C282 implements IntSupplier {
        public int getAsInt() {
            return 282;
        }
    }

    public static final class C283 implements IntSupplier {
        public int getAsInt() {
            return 283;
        }
    }

    public static final class C284 implements IntSupplier {
        public int getAsInt() {
            return 284;
        }
    }

    public static final class C285 implements IntSupplier {
        public int getAsInt() {
            return 285;
        }
    }

    public static final class C286 implements IntSupplier {
        public int getAsInt() {
            return 286;
        }
    }

    public static final class C287 implements IntSupplier {
        public int getAsInt() {
            return 287;
        }
    }

    public static final class C288 implements IntSupplier {
        public int getAsInt() {
            return 288;
        }
    }

    public static final class C289 implements IntSupplier {
        public int getAsInt() {
            return 289;
        }
    }

    public static final class C290 implements IntSupplier {
        public int getAsInt() {
            return 290;
        }
    }

    public static final class C291 implements IntSupplier {
        public int getAsInt() {
            return 291;
        }
    }

    public static final class C292 implements IntSupplier {
        public int getAsInt() {
            return 292;
        }
    }

    public static final class C293 implements IntSupplier {
        public int getAsInt() {
            return 293;
        }
    }

    public static final class C294 implements IntSupplier {
        public int getAsInt() {
            return 294;
        }
    }

    public static final class C295 implements IntSupplier {
        public int getAsInt() {
            return 295;
        }
    }

    public static final class C296 implements IntSupplier {
        public int getAsInt() {
            return 296;
        }
    }

    public static final class C297 implements IntSupplier {
        public int getAsInt() {
            return 297;
        }
    }

    public static final class C298 implements IntSupplier {
        public int getAsInt() {
            return 298;
        }
    }

    public static final class C299 implements IntSupplier {
        public int getAsInt() {
            return 299;
        }
    }
}
