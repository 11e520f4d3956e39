package sick;

import java.io.InputStream;

/**
 * Threads that keep loading classes and throwing exceptions while the main
 * thread, after a while, loads sick.Fatal, which the test's server answers
 * with an error: the agent ends the process from that thread while the
 * others are in the middle of their work.
 *   ExitRace <threads> <milliseconds before loading sick.Fatal>
 * Prints "exit race: not ended" if the process survives loading sick.Fatal.
 */
public class ExitRace {
    static volatile int sink;

    /** Defines sick.Probe once, afresh: every instance is one more class load. */
    static final class OneShot extends ClassLoader {
        OneShot() {
            super(null);
        }

        Class<?> define(byte[] bytes) {
            return defineClass("sick.Probe", bytes, 0, bytes.length);
        }
    }

    static void fail(int i) {
        try {
            throw new IllegalArgumentException();
        } catch (IllegalArgumentException e) {
            sink += i;
        }
    }

    public static void main(String[] args) throws Exception {
        int threads = Integer.parseInt(args[0]);
        long delay = Long.parseLong(args[1]);
        byte[] probe;
        try (InputStream in = ExitRace.class.getResourceAsStream("/sick/Probe.class")) {
            probe = in.readAllBytes();
        }
        for (int t = 0; t < threads; t++) {
            Thread worker = new Thread(() -> {
                for (int i = 0; ; i++) {
                    new OneShot().define(probe);
                    fail(i);
                }
            });
            worker.setDaemon(true);
            worker.start();
        }
        Thread.sleep(delay);
        Class.forName("sick.Fatal");
        System.out.println("exit race: not ended");
    }
}
