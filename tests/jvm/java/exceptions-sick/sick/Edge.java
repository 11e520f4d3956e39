package sick;

/**
 * Loads its nested classes C00..C39 one at a time as close to the end of
 * the thread's stack as a load can succeed: each thread recurses into
 * StackOverflowError, catches it, climbs back `margin` frames and loads the
 * next class there, the margin growing from thread to thread. Prints
 * "edge loaded N" when all N are loaded (a load that fails for want of stack
 * is tried again on the next thread).
 */
public class Edge {
    static class C00 { static int v = 0; }
    static class C01 { static int v = 1; }
    static class C02 { static int v = 2; }
    static class C03 { static int v = 3; }
    static class C04 { static int v = 4; }
    static class C05 { static int v = 5; }
    static class C06 { static int v = 6; }
    static class C07 { static int v = 7; }
    static class C08 { static int v = 8; }
    static class C09 { static int v = 9; }
    static class C10 { static int v = 10; }
    static class C11 { static int v = 11; }
    static class C12 { static int v = 12; }
    static class C13 { static int v = 13; }
    static class C14 { static int v = 14; }
    static class C15 { static int v = 15; }
    static class C16 { static int v = 16; }
    static class C17 { static int v = 17; }
    static class C18 { static int v = 18; }
    static class C19 { static int v = 19; }
    static class C20 { static int v = 20; }
    static class C21 { static int v = 21; }
    static class C22 { static int v = 22; }
    static class C23 { static int v = 23; }
    static class C24 { static int v = 24; }
    static class C25 { static int v = 25; }
    static class C26 { static int v = 26; }
    static class C27 { static int v = 27; }
    static class C28 { static int v = 28; }
    static class C29 { static int v = 29; }
    static class C30 { static int v = 30; }
    static class C31 { static int v = 31; }
    static class C32 { static int v = 32; }
    static class C33 { static int v = 33; }
    static class C34 { static int v = 34; }
    static class C35 { static int v = 35; }
    static class C36 { static int v = 36; }
    static class C37 { static int v = 37; }
    static class C38 { static int v = 38; }
    static class C39 { static int v = 39; }

    static class After {
        static void touch() {}
    }

    static final int COUNT = 40;
    static final String[] NAMES = new String[COUNT];
    static int next = 0;
    static int margin;
    static boolean overflowed;

    static void down() {
        try {
            down();
        } catch (StackOverflowError e) {
            overflowed = true;
        }
        if (overflowed && margin-- == 0 && next < COUNT) {
            try {
                Class.forName(NAMES[next]);
                next++;
            } catch (Throwable t) {
                // out of stack in the loader's own Java code: the next thread
            }
        }
    }

    public static void main(String[] args) throws Exception {
        // Made here: nothing at the stack's end may need a class or a call
        // site bootstrapped for the first time.
        for (int i = 0; i < COUNT; i++) NAMES[i] = String.format("sick.Edge$C%02d", i);
        for (int i = 0; i < 10000 && next < COUNT; i++) {
            final int m = (i % 400) * 5;
            Thread t = new Thread(null, () -> {
                overflowed = false;
                margin = m;
                down();
            }, "edge", 256 * 1024);
            t.start();
            t.join();
        }
        System.out.println("edge loaded " + next);
        After.touch();
        System.out.println("after loaded");
    }
}
