package bench;

import java.util.concurrent.CyclicBarrier;
import quv.agent.ObjectIdentity;

/**
 * ObjectIdentity.get (A) against the C anchor (B) on the same threads. A pair
 * shares out fresh objects for each side in chunks and runs the chunks in
 * phases, A B then B A chunk by chunk, all threads together with a barrier
 * between phases, so that each side goes first in half of them and a slow
 * moment of the run hits both alike. Every object is kept to the end. Then the same on the objects just tagged, `repeats`
 * times. Prints one line per pair and kind:
 * "fresh|repeat <threads> <ns per call of A> <ns per call of B>".
 * Arguments: threads, objects in all per side (shared out among the
 * threads), pairs, repeats per object.
 */
public class IdentityPairs {
    static final int CHUNKS = 10;
    static volatile long sink;
    static final java.util.List<Object> KEPT = new java.util.ArrayList<>();

    public static void main(String[] args) throws Exception {
        int threads = Integer.parseInt(args[0]);
        int objects = Integer.parseInt(args[1]) / threads;
        int pairs = Integer.parseInt(args[2]);
        int repeats = Integer.parseInt(args[3]);
        // Warm-up: the same work on other objects, so the timed calls run compiled.
        for (int i = 0; i < 3; i++) pair(threads, objects, repeats, i, false);
        for (int i = 0; i < pairs; i++) pair(threads, objects, repeats, i, true);
    }

    static void pair(int threads, int objects, int repeats, int index, boolean print)
            throws Exception {
        // sets[side][thread], kept to the end: a tagged object that dies has
        // the VM clean its tag space in the background, which would slow
        // whichever side runs then.
        Object[][][] sets = new Object[2][threads][objects];
        KEPT.add(sets);
        for (Object[][] side : sets) {
            for (Object[] set : side) {
                for (int i = 0; i < set.length; i++) set[i] = new Object();
            }
        }
        long[] fresh = phases(threads, sets, index % 2, 1);
        long[] again = phases(threads, sets, index % 2, repeats);
        if (!print) return;
        double calls = (double) threads * objects;
        System.out.println(new StringBuilder("fresh ").append(threads).append(' ')
                .append(fresh[0] / calls).append(' ').append(fresh[1] / calls));
        System.out.println(new StringBuilder("repeat ").append(threads).append(' ')
                .append(again[0] / (calls * repeats)).append(' ')
                .append(again[1] / (calls * repeats)));
    }

    static long agent(Object[] set, int from, int to) {
        long acc = 0;
        for (int i = from; i < to; i++) acc += ObjectIdentity.get(set[i]);
        return acc;
    }

    static long anchor(Object[] set, int from, int to) {
        long acc = 0;
        for (int i = from; i < to; i++) acc += IdentityAnchor.get(set[i]);
        return acc;
    }

    // The side of phase p: chunk by chunk A B, then B A, ..., so that each side
    // goes first in half of the chunks (firstSide swaps them).
    static int side(int p, int firstSide) {
        return (p % 2 + (p / 2) % 2 + firstSide) % 2;
    }

    // Wall time of each side, summed over its phases.
    static long[] phases(int threads, Object[][][] sets, int firstSide, int repeats)
            throws Exception {
        int phaseCount = 2 * CHUNKS;
        CyclicBarrier barrier = new CyclicBarrier(threads + 1);
        Thread[] workers = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            final int id = t;
            workers[t] = new Thread(() -> {
                try {
                    long acc = 0;
                    for (int p = 0; p < phaseCount; p++) {
                        barrier.await();
                        int side = side(p, firstSide);
                        Object[] set = sets[side][id];
                        int from = (p / 2) * set.length / CHUNKS;
                        int to = (p / 2 + 1) * set.length / CHUNKS;
                        for (int k = 0; k < repeats; k++) {
                            acc += side == 0 ? agent(set, from, to) : anchor(set, from, to);
                        }
                        barrier.await();
                    }
                    sink = acc;
                } catch (Exception e) {
                    throw new RuntimeException(e);
                }
            });
            workers[t].start();
        }
        long[] ns = new long[2];
        for (int p = 0; p < phaseCount; p++) {
            barrier.await();
            long begin = System.nanoTime();
            barrier.await();
            ns[side(p, firstSide)] += System.nanoTime() - begin;
        }
        for (Thread w : workers) w.join();
        return ns;
    }
}
