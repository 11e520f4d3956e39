package hook;

/** Second build of hook.Greeter: what the server answers with. */
public class Greeter {
    public String greet() {
        return "greeter v2";
    }
}
