package acc;

/**
 * Right after start, before any other exception: 8 threads each throw and
 * catch 1000 exceptions in burst(int). Prints "burst done <caught>".
 */
public class Burst {
    static int burst(int n) {
        try {
            if (n >= 0) throw new IllegalStateException();
        } catch (IllegalStateException e) {
            return 1;
        }
        return 0;
    }

    public static void main(String[] args) throws InterruptedException {
        final int threads = 8, each = 1000;
        final int[] caught = new int[threads];
        Thread[] all = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            final int slot = t;
            all[t] = new Thread(() -> {
                for (int i = 0; i < each; i++) caught[slot] += burst(i);
            });
        }
        for (Thread t : all) t.start();
        int total = 0;
        for (int t = 0; t < threads; t++) {
            all[t].join();
            total += caught[t];
        }
        System.out.println(new StringBuilder("burst done ").append(total));
    }
}
