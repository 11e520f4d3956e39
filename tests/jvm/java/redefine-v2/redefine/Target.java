package redefine;

/** Second build: what the server answers for redefine/Target. */
public class Target {
    public String greet() {
        return "target v2";
    }
}
