package acc;

/**
 * Throws and catches exceptions in a method of its own.
 *   once:          one IllegalStateException, thrown and caught in work(int)
 *   times <n>:     n of them
 *   time <n>:      n of them, timed after a warm-up; prints "loop <n> <ns total>"
 * Prints "thrower done" at the end.
 */
public class Thrower {
    static volatile int sink;

    static int work(int n) {
        try {
            if (n >= 0) throw new IllegalStateException();
        } catch (IllegalStateException e) {
            return 1;
        }
        return 0;
    }

    public static void main(String[] args) {
        int count = args[0].equals("once") ? 1 : Integer.parseInt(args[1]);
        if (args[0].equals("time")) {
            // Warm-up so that the timed loop runs compiled code.
            int warm = 0;
            for (int i = 0; i < Math.min(count, 20_000); i++) warm += work(i);
            sink = warm;
            long begin = System.nanoTime();
            int caught = 0;
            for (int i = 0; i < count; i++) caught += work(i);
            long elapsed = System.nanoTime() - begin;
            System.out.println(new StringBuilder("loop ").append(caught).append(' ').append(elapsed));
        } else {
            int caught = 0;
            for (int i = 0; i < count; i++) caught += work(i);
            System.out.println(new StringBuilder("caught ").append(caught));
        }
        System.out.println("thrower done");
    }
}
