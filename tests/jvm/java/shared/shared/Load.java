package shared;

import java.util.concurrent.CyclicBarrier;
import java.util.function.IntSupplier;

/**
 * Loads the 300 nested classes of hook.Many (on the class path beside this
 * set) from as many threads as the first argument says, each thread going
 * through all of them from its own starting point. Prints "load ok" when
 * every class answered with its own number in every thread.
 */
public class Load {
    static final int COUNT = 300;

    public static void main(String[] args) throws Exception {
        final int threadCount = Integer.parseInt(args[0]);
        CyclicBarrier start = new CyclicBarrier(threadCount);
        Throwable[] failures = new Throwable[threadCount];
        Thread[] threads = new Thread[threadCount];
        for (int t = 0; t < threadCount; t++) {
            final int id = t;
            threads[t] = new Thread(() -> {
                try {
                    start.await();
                    for (int k = 0; k < COUNT; k++) {
                        int i = (k + id * 37) % COUNT;
                        String name = String.format("hook.Many$C%03d", i);
                        IntSupplier s = (IntSupplier) Class.forName(name)
                                .getDeclaredConstructor().newInstance();
                        if (s.getAsInt() != i) throw new IllegalStateException(name);
                    }
                } catch (Throwable e) {
                    failures[id] = e;
                }
            });
            threads[t].start();
        }
        boolean ok = true;
        for (int t = 0; t < threadCount; t++) {
            threads[t].join();
            if (failures[t] != null) {
                failures[t].printStackTrace();
                ok = false;
            }
        }
        System.out.println(ok ? "load ok" : "load FAILED");
        if (!ok) System.exit(1);
    }
}
