package quv.agent;

import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/**
 * Receives the identifiers of traced methods from the native agent, on the
 * thread that loads the class, which may be inside the program's own
 * System.out (a class loaded while it prints). So each line goes straight to
 * the standard output's file descriptor, in one write, through a stream made
 * when this class is initialised:
 *   [TracedMethods] setTraced <id>
 */
public final class TracedMethods {
    private static final List<Integer> traced = new ArrayList<>();
    private static final FileOutputStream OUT = new FileOutputStream(FileDescriptor.out);

    static {
        // The first use warms the path up.
        "".getBytes(StandardCharsets.UTF_8);
    }

    private TracedMethods() {}

    public static void setTraced(int id) {
        synchronized (traced) {
            traced.add(id);
        }
        // No string concatenation: it may need invokedynamic, which is not
        // ready this early in the VM's start.
        byte[] line = new StringBuilder(40).append("[TracedMethods] setTraced ").append(id).append('\n')
                .toString().getBytes(StandardCharsets.UTF_8);
        try {
            OUT.write(line, 0, line.length);
        } catch (IOException e) {
            // The standard output is gone; nothing to tell it.
        }
    }

    /** The identifiers received so far, in arrival order. */
    public static int[] received() {
        synchronized (traced) {
            int[] out = new int[traced.size()];
            for (int i = 0; i < out.length; i++) out[i] = traced.get(i);
            return out;
        }
    }
}
