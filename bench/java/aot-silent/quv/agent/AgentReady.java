package quv.agent;

/** Told by the native agent that it is loaded; prints nothing. */
public final class AgentReady {
    private static volatile boolean loaded;

    private AgentReady() {}

    public static void nativeAgentLoaded() {
        loaded = true;
    }
}
