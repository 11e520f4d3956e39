package quv.agent;

/** Receives the exceptions that the native agent captures. */
public final class ExceptionGeneratedReceiver {
    private ExceptionGeneratedReceiver() {}

    public static void exceptionGenerated(
            String methodName, String methodSignature, String classSignature, int bci, Throwable exception) {
        // StringBuilder rather than string concatenation: the latter may bootstrap
        // invokedynamic machinery, which must not throw while a report runs.
        StringBuilder line = new StringBuilder("[ExceptionGeneratedReceiver] ");
        line.append(methodName).append(' ').append(methodSignature).append(' ')
                .append(classSignature).append(' ').append(bci).append(' ')
                .append(exception == null ? "null" : exception.getClass().getName());
        System.out.println(line);
    }
}
