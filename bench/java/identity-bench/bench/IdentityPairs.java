package bench;

import java.util.concurrent.CountDownLatch;
import quv.agent.ObjectIdentity;

/**
 * ObjectIdentity.get (A) against the C anchor (B), in turn, on the same
 * number of threads: each pair times both on fresh objects, then both on the
 * objects they have just tagged. Prints one line per pair and kind:
 * "fresh|repeat <threads> <ns per call of A> <ns per call of B>".
 * Arguments: threads, objects in all (shared out among the threads), pairs,
 * repeats per object.
 */
public class IdentityPairs {
    static volatile long sink;

    interface Get {
        long get(Object o);
    }

    static final Get AGENT = ObjectIdentity::get;
    static final Get ANCHOR = IdentityAnchor::get;

    public static void main(String[] args) throws Exception {
        int threads = Integer.parseInt(args[0]);
        int objects = Integer.parseInt(args[1]) / threads;
        int pairs = Integer.parseInt(args[2]);
        int repeats = Integer.parseInt(args[3]);
        // Warm-up: the same work on other objects, so the timed calls run compiled.
        for (int i = 0; i < 3; i++) pair(threads, objects, repeats, i % 2 == 0, false);
        for (int i = 0; i < pairs; i++) pair(threads, objects, repeats, i % 2 == 0, true);
    }

    static void pair(int threads, int objects, int repeats, boolean agentFirst, boolean print)
            throws Exception {
        System.gc();
        Object[][] forAgent = fresh(threads, objects);
        Object[][] forAnchor = fresh(threads, objects);
        // Untimed: whatever either side does first after a collection.
        sink = AGENT.get(new Object()) + ANCHOR.get(new Object());
        long[] a = new long[2];
        long[] b = new long[2];
        if (agentFirst) {
            a = time(threads, forAgent, AGENT, repeats);
            b = time(threads, forAnchor, ANCHOR, repeats);
        } else {
            b = time(threads, forAnchor, ANCHOR, repeats);
            a = time(threads, forAgent, AGENT, repeats);
        }
        if (!print) return;
        double calls = (double) threads * objects;
        System.out.println(new StringBuilder("fresh ").append(threads).append(' ')
                .append(a[0] / calls).append(' ').append(b[0] / calls));
        System.out.println(new StringBuilder("repeat ").append(threads).append(' ')
                .append(a[1] / (calls * repeats)).append(' ').append(b[1] / (calls * repeats)));
    }

    static Object[][] fresh(int threads, int objects) {
        Object[][] sets = new Object[threads][objects];
        for (Object[] set : sets) {
            for (int i = 0; i < objects; i++) set[i] = new Object();
        }
        return sets;
    }

    // Wall time of all threads: first requests, then repeated ones.
    static long[] time(int threads, Object[][] sets, Get get, int repeats) throws Exception {
        long first = runAll(threads, t -> {
            long acc = 0;
            for (Object o : sets[t]) acc += get.get(o);
            sink = acc;
        });
        long again = runAll(threads, t -> {
            long acc = 0;
            for (int k = 0; k < repeats; k++) {
                for (Object o : sets[t]) acc += get.get(o);
            }
            sink = acc;
        });
        return new long[] {first, again};
    }

    interface Work {
        void run(int thread);
    }

    static long runAll(int threads, Work work) throws Exception {
        Thread[] workers = new Thread[threads];
        CountDownLatch ready = new CountDownLatch(threads);
        CountDownLatch start = new CountDownLatch(1);
        for (int t = 0; t < threads; t++) {
            final int id = t;
            workers[t] = new Thread(() -> {
                ready.countDown();
                try {
                    start.await();
                } catch (InterruptedException e) {
                    return;
                }
                work.run(id);
            });
            workers[t].start();
        }
        ready.await();
        long begin = System.nanoTime();
        start.countDown();
        for (Thread w : workers) w.join();
        return System.nanoTime() - begin;
    }
}
