package aotapp;

public class Greeter {
    public String greet() {
        return "greeter instrumented";
    }
}
