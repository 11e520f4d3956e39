// Prints one line and returns from main: the plainest program an agent can run under.
public class Hello {
    public static void main(String[] args) {
        System.out.println("hello");
    }
}
