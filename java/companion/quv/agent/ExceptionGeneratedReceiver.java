package quv.agent;

import java.io.File;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Receives the exceptions that the native agent captures: a reference
 * receiver, for trying the agent and for its tests.
 *
 * The agent calls exceptionGenerated on the thread that threw, from inside
 * the VM's exception event. Nothing may be thrown on that thread while it
 * runs, not even an exception caught here: the agent takes it for a
 * recursive event and ends the VM. So a report touches no code that may
 * throw: no System.out (a program or a tool such as Ant may have replaced it
 * with a stream that throws), no string concatenation (it may bootstrap
 * invokedynamic), and everything it needs is made when the class is
 * initialised, which the agent does while it ignores every exception.
 *
 * By default it counts the reports and prints the count once, at exit:
 *   [ExceptionGeneratedReceiver] <n> exceptions reported   (or "1 exception reported")
 * With -Dquv.receiver.print=each it also prints one line per report:
 *   [ExceptionGeneratedReceiver] <method> <signature> <class signature> <bci> <exception class>
 * Lines go where the agent's lines go (agent-output, see AgentOutput),
 * straight to the file descriptor, not through System.out, one write each.
 *
 * The system property quv.test.receiver selects a behaviour for the agent's
 * tests and benchmarks:
 *   quiet            count and return at once, printing nothing at all
 *   throw-and-catch  after the report, throw and catch an exception here,
 *                    twice: the VM posts no event for a throw inside the
 *                    event of another until some exception was caught
 *   load-missing-class-via-URLClassLoader
 *                    after the report, have URLClassLoader.findClass look for
 *                    a class it cannot find: it throws ClassNotFoundException,
 *                    caught here. (Through loadClass the exception would also
 *                    be rethrown from ClassLoader.loadClass, a second throw.)
 *   load-class-via-URLClassLoader
 *                    after the report, load the class named by
 *                    quv.test.receiver.class from the directory
 *                    quv.test.receiver.dir through a new URLClassLoader whose
 *                    parent, the application class loader, lacks it
 */
public final class ExceptionGeneratedReceiver {
    private static final String MODE = System.getProperty("quv.test.receiver", "");
    private static final boolean QUIET = MODE.equals("quiet");
    private static final boolean THROW_AND_CATCH = MODE.equals("throw-and-catch");
    private static final boolean LOAD_CLASS = MODE.equals("load-class-via-URLClassLoader");
    private static final boolean EACH = !QUIET && "each".equals(System.getProperty("quv.receiver.print"));

    private static final AtomicLong REPORTS = new AtomicLong();
    private static final MissingClassProbe PROBE;
    private static final URL[] LOAD_DIR;
    private static final String LOAD_NAME = System.getProperty("quv.test.receiver.class", "");

    static {
        // Made here, while the agent binds this class and ignores the
        // exceptions it raises; the first use warms each path up.
        AgentOutput.lookAtOutput();
        MissingClassProbe probe = null;
        if (MODE.equals("load-missing-class-via-URLClassLoader")) {
            try {
                URL dir = new File(System.getProperty("java.io.tmpdir")).toURI().toURL();
                probe = new MissingClassProbe(dir);
                probe.find("quv.test.NoSuchClass");
            } catch (Exception expected) {
                // ClassNotFoundException
            }
        }
        PROBE = probe;
        URL[] loadDir = null;
        if (LOAD_CLASS) {
            try {
                loadDir = new URL[] {new File(System.getProperty("quv.test.receiver.dir", ".")).toURI().toURL()};
                loadThroughChildLoader(loadDir);
            } catch (Exception e) {
                loadDir = null;
            }
        }
        LOAD_DIR = loadDir;
        if (!QUIET) {
            try {
                Runtime.getRuntime().addShutdownHook(new CountPrinter());
            } catch (IllegalStateException | SecurityException e) {
                // Already shutting down, or not allowed: no count at exit.
            }
        }
    }

    /** Gives access to URLClassLoader.findClass. */
    private static final class MissingClassProbe extends URLClassLoader {
        MissingClassProbe(URL dir) {
            super(new URL[] {dir}, null);
        }

        Class<?> find(String name) throws ClassNotFoundException {
            return findClass(name);
        }
    }

    /** Prints the number of reports when the VM shuts down. */
    private static final class CountPrinter extends Thread {
        CountPrinter() {
            super("ExceptionGeneratedReceiver count");
        }

        @Override
        public void run() {
            long n = REPORTS.get();
            // After the program's last output, which may not end its line.
            AgentOutput.printlnAtExit(prefixed(
                    new StringBuilder().append(n).append(n == 1 ? " exception reported" : " exceptions reported")));
        }
    }

    private ExceptionGeneratedReceiver() {}

    /** How many reports this receiver has had so far. */
    public static long reportCount() {
        return REPORTS.get();
    }

    public static void exceptionGenerated(
            String methodName, String methodSignature, String classSignature, int bci, Throwable exception) {
        REPORTS.incrementAndGet();
        if (QUIET) return;
        if (EACH) {
            print(new StringBuilder(128).append(methodName).append(' ').append(methodSignature).append(' ')
                    .append(classSignature).append(' ').append(bci).append(' ')
                    .append(exception == null ? "null" : exception.getClass().getName()));
        }

        if (THROW_AND_CATCH) {
            for (int i = 0; i < 2; i++) {
                try {
                    throw new IllegalStateException("thrown inside the receiver");
                } catch (IllegalStateException e) {
                    // caught here
                }
            }
            print(new StringBuilder("caught inside the receiver"));
        } else if (PROBE != null) {
            try {
                PROBE.find("quv.test.NoSuchClass");
                print(new StringBuilder("missing class found?"));
            } catch (ClassNotFoundException e) {
                print(new StringBuilder("missing class not found"));
            }
        } else if (LOAD_DIR != null) {
            try {
                Class<?> c = loadThroughChildLoader(LOAD_DIR);
                print(new StringBuilder("loaded ").append(c.getName()));
            } catch (ClassNotFoundException e) {
                print(new StringBuilder("could not load ").append(LOAD_NAME));
            }
        }
    }

    private static Class<?> loadThroughChildLoader(URL[] dir) throws ClassNotFoundException {
        // A new loader each time, so that every report loads the class anew.
        URLClassLoader loader = new URLClassLoader(dir, ClassLoader.getSystemClassLoader());
        return loader.loadClass(LOAD_NAME);
    }

    /**
     * One line where the agent's lines go, in one write. Only a broken
     * descriptor makes the write throw (and the agent then end the VM, as
     * for any exception raised while a report runs).
     */
    private static void print(StringBuilder text) {
        AgentOutput.println(prefixed(text));
    }

    private static StringBuilder prefixed(StringBuilder text) {
        return new StringBuilder(text.length() + 40).append("[ExceptionGeneratedReceiver] ").append(text);
    }
}
