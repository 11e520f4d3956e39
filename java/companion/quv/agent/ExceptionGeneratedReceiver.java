package quv.agent;

import java.io.File;
import java.net.URL;
import java.net.URLClassLoader;

/**
 * Receives the exceptions that the native agent captures.
 *
 * By default each report is printed as one line. The system property
 * quv.test.receiver selects another behaviour, for tests and benchmarks:
 *   quiet            return at once, printing nothing
 *   throw-and-catch  after printing, throw and catch an exception here
 *   load-missing-class-via-URLClassLoader
 *                    after printing, have URLClassLoader.findClass look for
 *                    a class it cannot find: it throws ClassNotFoundException,
 *                    caught here. (Through loadClass the exception would also
 *                    be rethrown from ClassLoader.loadClass, a second throw.)
 */
public final class ExceptionGeneratedReceiver {
    private static final String MODE = System.getProperty("quv.test.receiver", "");
    private static final boolean QUIET = MODE.equals("quiet");
    private static final boolean THROW_AND_CATCH = MODE.equals("throw-and-catch");
    private static final MissingClassProbe PROBE;

    static {
        // Made here, while the agent binds this class and ignores the
        // exceptions it raises; the first failing lookup warms its path up.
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

    private ExceptionGeneratedReceiver() {}

    public static void exceptionGenerated(
            String methodName, String methodSignature, String classSignature, int bci, Throwable exception) {
        if (QUIET) return;
        // StringBuilder rather than string concatenation: the latter may bootstrap
        // invokedynamic machinery, which must not throw while a report runs.
        StringBuilder line = new StringBuilder("[ExceptionGeneratedReceiver] ");
        line.append(methodName).append(' ').append(methodSignature).append(' ')
                .append(classSignature).append(' ').append(bci).append(' ')
                .append(exception == null ? "null" : exception.getClass().getName());
        System.out.println(line);

        if (THROW_AND_CATCH) {
            try {
                throw new IllegalStateException("thrown inside the receiver");
            } catch (IllegalStateException e) {
                System.out.println("[ExceptionGeneratedReceiver] caught inside the receiver");
            }
        } else if (PROBE != null) {
            try {
                PROBE.find("quv.test.NoSuchClass");
                System.out.println("[ExceptionGeneratedReceiver] missing class found?");
            } catch (ClassNotFoundException e) {
                System.out.println("[ExceptionGeneratedReceiver] missing class not found");
            }
        }
    }
}
