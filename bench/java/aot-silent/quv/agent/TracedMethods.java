package quv.agent;

/** A receiver that keeps the ids and prints nothing: the agent's own cost alone. */
public final class TracedMethods {
    private static int[] traced = new int[4096];
    private static int count;

    private TracedMethods() {}

    public static synchronized void setTraced(int id) {
        if (count == traced.length)
            traced = java.util.Arrays.copyOf(traced, count * 2);
        traced[count++] = id;
    }
}
