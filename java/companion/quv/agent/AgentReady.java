package quv.agent;

/** Told by the native agent, at VM start, that it is loaded. */
public final class AgentReady {
    private static volatile boolean loaded;

    private AgentReady() {}

    public static void nativeAgentLoaded() {
        loaded = true;
        AgentOutput.printlnAtStart("[AgentReady] nativeAgentLoaded");
    }

    public static boolean isLoaded() {
        return loaded;
    }
}
