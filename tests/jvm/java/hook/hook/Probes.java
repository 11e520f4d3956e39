package hook;

/** Loads one class from each package prefix that the filters look at. */
public class Probes {
    public static void main(String[] args) {
        System.out.println(com.sunrise.Probe.where());
        System.out.println(javax.quvprobe.Probe.where());
        System.out.println(jdk.internal.quvprobe.Probe.where());
        System.out.println(sun.quvprobe.Probe.where());
        System.out.println(com.sun.quvprobe.Probe.where());
    }
}
