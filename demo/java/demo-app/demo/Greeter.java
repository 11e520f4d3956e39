package demo;

/** The class the demo's instrumentation server replaces. */
public class Greeter {
    public String greet() {
        return "Hello from the original Greeter";
    }
}
