package demo;

import quv.agent.EventCollector;
import quv.agent.ObjectIdentity;

/** A small program to run under the agent. */
public class Main {
    public static void main(String[] args) {
        System.out.println("[demo] " + new Greeter().greet());
        System.out.println("[demo] host id from the agent: " + EventCollector.getHostId());

        Object first = new Object();
        Object second = new Object();
        System.out.println("[demo] OID of an object, first request:  " + ObjectIdentity.get(first));
        System.out.println("[demo] OID of the same object, repeated: " + ObjectIdentity.get(first));
        System.out.println("[demo] OID of a second object:           " + ObjectIdentity.get(second));

        try {
            fail();
        } catch (IllegalStateException e) {
            System.out.println("[demo] caught: " + e.getMessage());
        }
    }

    static void fail() {
        throw new IllegalStateException("thrown by demo.Main.fail");
    }
}
