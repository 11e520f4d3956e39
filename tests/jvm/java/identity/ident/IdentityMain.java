package ident;

import quv.agent.EventCollector;
import quv.agent.ObjectIdentity;

import java.util.HashSet;
import java.util.Set;
import java.util.concurrent.CyclicBarrier;

/**
 * Asks the agent for object identities.
 *   basic: two requests for one object, one for another, then the host id
 *   kinds: an array, a string, a class object and a null reference
 *   gc:    the identity survives collections and object movement
 *   race:  threads asking for the same new objects at one moment
 */
public class IdentityMain {
    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "basic": basic(); break;
            case "kinds": kinds(); break;
            case "gc": gc(); break;
            case "race": race(Integer.parseInt(args[1]), Integer.parseInt(args[2])); break;
            default: throw new IllegalArgumentException(args[0]);
        }
    }

    static void print(String label, long value) {
        System.out.println(new StringBuilder(label).append(' ').append(value));
    }

    static void basic() {
        Object a = new Object();
        Object b = new Object();
        print("a", ObjectIdentity.get(a));
        print("a", ObjectIdentity.get(a));
        print("b", ObjectIdentity.get(b));
        print("hostId", EventCollector.getHostId());
    }

    static void kinds() {
        Object[] objects = {new int[3], new String("text"), IdentityMain.class};
        for (Object o : objects) {
            long first = ObjectIdentity.get(o);
            long again = ObjectIdentity.get(o);
            System.out.println(first < 0 && again == -first ? "kind ok" : "kind BAD");
        }
        print("null", ObjectIdentity.get(null));
    }

    static void gc() {
        Object[] keep = new Object[1000];
        long[] oids = new long[keep.length];
        for (int i = 0; i < keep.length; i++) {
            keep[i] = new byte[64];
            oids[i] = -ObjectIdentity.get(keep[i]);
        }
        for (int round = 0; round < 3; round++) {
            // Garbage to move the survivors around.
            for (int i = 0; i < 100_000; i++) {
                byte[] junk = new byte[128];
                junk[0] = (byte) i;
            }
            System.gc();
        }
        int same = 0;
        for (int i = 0; i < keep.length; i++) {
            if (ObjectIdentity.get(keep[i]) == oids[i]) same++;
        }
        print("same", same);
    }

    static void race(int threads, int rounds) throws Exception {
        Object[][] targets = new Object[rounds][1];
        for (int r = 0; r < rounds; r++) targets[r][0] = new Object();
        long[][] seen = new long[threads][rounds];
        CyclicBarrier barrier = new CyclicBarrier(threads);
        Thread[] workers = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            final int id = t;
            workers[t] = new Thread(() -> {
                try {
                    for (int r = 0; r < rounds; r++) {
                        barrier.await();
                        seen[id][r] = ObjectIdentity.get(targets[r][0]);
                    }
                } catch (Exception e) {
                    throw new RuntimeException(e);
                }
            });
            workers[t].start();
        }
        for (Thread w : workers) w.join();

        int bad = 0;
        Set<Long> distinct = new HashSet<>();
        for (int r = 0; r < rounds; r++) {
            int firsts = 0;
            long oid = Math.abs(seen[0][r]);
            for (int t = 0; t < threads; t++) {
                if (seen[t][r] < 0) firsts++;
                if (Math.abs(seen[t][r]) != oid) bad++;
            }
            if (firsts != 1) bad++;
            distinct.add(oid);
        }
        print("bad", bad);
        print("distinct", distinct.size());
    }
}
