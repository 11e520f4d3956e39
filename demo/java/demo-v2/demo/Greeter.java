package demo;

/** The build of Greeter that the demo's instrumentation server sends back. */
public class Greeter {
    public String greet() {
        return "Hello from the instrumented Greeter (sent by the server)";
    }
}
