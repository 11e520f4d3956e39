package redefine;

/** First build: the class on the class path, redefined by another agent. */
public class Target {
    public String greet() {
        return "target v1";
    }
}
