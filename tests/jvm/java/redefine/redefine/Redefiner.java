package redefine;

import java.io.InputStream;
import java.lang.instrument.ClassDefinition;
import java.lang.instrument.Instrumentation;

/**
 * Another agent in the same VM (-javaagent:redefine.jar): the program greets
 * through Target, has Target redefined with its own class file from the
 * class path, and greets again.
 */
public class Redefiner {
    static Instrumentation inst;

    public static void premain(String args, Instrumentation instrumentation) {
        inst = instrumentation;
    }

    public static void main(String[] args) throws Exception {
        System.out.println("before: " + new Target().greet());
        byte[] original;
        try (InputStream in = Redefiner.class.getResourceAsStream("/redefine/Target.class")) {
            original = in.readAllBytes();
        }
        inst.redefineClasses(new ClassDefinition(Target.class, original));
        System.out.println("after: " + new Target().greet());
    }
}
