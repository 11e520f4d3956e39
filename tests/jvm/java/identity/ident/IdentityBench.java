package ident;

import quv.agent.ObjectIdentity;

/**
 * Times ObjectIdentity.get: first requests (new objects) and repeated
 * requests (tagged objects), on a number of threads at once. Prints
 * "first <threads> <ns per call>" and "repeat <threads> <ns per call>".
 * Arguments: threads, objects per thread, repeats per object.
 */
public class IdentityBench {
    static volatile long sink;

    public static void main(String[] args) throws Exception {
        int threads = Integer.parseInt(args[0]);
        int objects = Integer.parseInt(args[1]);
        int repeats = Integer.parseInt(args[2]);

        // Warm-up: the same work on other objects, so the timed calls run compiled.
        measure(threads, objects / 4 + 1, repeats);
        long[] ns = measure(threads, objects, repeats);
        System.out.println(new StringBuilder("first ").append(threads).append(' ')
                .append((double) ns[0] / ((long) threads * objects)));
        System.out.println(new StringBuilder("repeat ").append(threads).append(' ')
                .append((double) ns[1] / ((long) threads * objects * repeats)));
    }

    // Wall time of all threads for the first requests, then for the repeats.
    static long[] measure(int threads, int objects, int repeats) throws Exception {
        Object[][] perThread = new Object[threads][objects];
        for (Object[] set : perThread) {
            for (int i = 0; i < objects; i++) set[i] = new Object();
        }
        long[] result = new long[2];
        result[0] = runAll(threads, t -> {
            long acc = 0;
            for (Object o : perThread[t]) acc += ObjectIdentity.get(o);
            sink = acc;
        });
        result[1] = runAll(threads, t -> {
            long acc = 0;
            for (int k = 0; k < repeats; k++) {
                for (Object o : perThread[t]) acc += ObjectIdentity.get(o);
            }
            sink = acc;
        });
        return result;
    }

    interface Work {
        void run(int thread);
    }

    static long runAll(int threads, Work work) throws Exception {
        Thread[] workers = new Thread[threads];
        java.util.concurrent.CountDownLatch start = new java.util.concurrent.CountDownLatch(1);
        for (int t = 0; t < threads; t++) {
            final int id = t;
            workers[t] = new Thread(() -> {
                try {
                    start.await();
                } catch (InterruptedException e) {
                    return;
                }
                work.run(id);
            });
            workers[t].start();
        }
        long begin = System.nanoTime();
        start.countDown();
        for (Thread w : workers) w.join();
        return System.nanoTime() - begin;
    }
}
