package hook;

/** First build: the class the agent loads from the class path. */
public class Greeter {
    public String greet() {
        return "greeter v1";
    }
}
