package quv.agent;

import java.util.ArrayList;
import java.util.List;

/**
 * Receives the identifiers of traced methods from the native agent, on the
 * thread that loads the class, which may be inside the program's own
 * System.out (a class loaded while it prints). So each line goes out in one
 * write through AgentOutput (straight to the file descriptor of the agent's
 * output), prepared when this class is initialised:
 *   [TracedMethods] setTraced <id>
 */
public final class TracedMethods {
    private static final List<Integer> traced = new ArrayList<>();

    static {
        AgentOutput.prepare();
    }

    private TracedMethods() {}

    public static void setTraced(int id) {
        synchronized (traced) {
            traced.add(id);
        }
        // No string concatenation: it may need invokedynamic, which is not
        // ready this early in the VM's start.
        AgentOutput.println(new StringBuilder("[TracedMethods] setTraced ").append(id));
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
