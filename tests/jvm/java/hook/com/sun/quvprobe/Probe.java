package com.sun.quvprobe;

public class Probe {
    public static String where() {
        return "com.sun.quvprobe";
    }
}
