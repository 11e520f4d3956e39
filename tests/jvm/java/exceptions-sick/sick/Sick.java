package sick;

import quv.agent.ExceptionGeneratedReceiver;

/**
 * A program that survives what kills sick programs, step by step as its
 * arguments say:
 *   normal   throw and catch an IllegalStateException in normal(); prints
 *            "normal reported" when the receiver's count grew, else
 *            "normal not reported"
 *   sof      recurse until StackOverflowError, catch it; prints "sof caught"
 *   oom      fill the heap until OutOfMemoryError (also for the smallest
 *            objects), catch it, let go; prints "oom caught"
 * Prints "sick done" at the end.
 */
public class Sick {
    static Object[] chain;
    static volatile int sink;

    static int deeper(int n) {
        return deeper(n + 1) + 1;
    }

    static void normal() {
        try {
            throw new IllegalStateException("normal");
        } catch (IllegalStateException e) {
            sink++;
        }
    }

    static void overflow() {
        for (int round = 0; round < 5; round++) {
            try {
                sink = deeper(0);
            } catch (StackOverflowError e) {
                sink++;
            }
        }
    }

    static int exhaust() {
        int errors = 0;
        // Ever smaller objects, down to empty arrays, so that at the end not
        // even a small string fits.
        for (int size = 1 << 20; size >= 0; size = size == 0 ? -1 : size >> 2) {
            try {
                while (true) {
                    Object[] node = new Object[2];
                    node[0] = new long[size];
                    node[1] = chain;
                    chain = node;
                }
            } catch (OutOfMemoryError e) {
                errors++;
            }
        }
        chain = null;
        return errors;
    }

    public static void main(String[] args) {
        for (String step : args) {
            if (step.equals("normal")) {
                long before = ExceptionGeneratedReceiver.reportCount();
                normal();
                boolean reported = ExceptionGeneratedReceiver.reportCount() > before;
                System.out.println(reported ? "normal reported" : "normal not reported");
            } else if (step.equals("sof")) {
                overflow();
                System.out.println("sof caught");
            } else if (step.equals("oom")) {
                sink = exhaust();
                System.out.println("oom caught");
            }
        }
        System.out.println("sick done");
    }
}
