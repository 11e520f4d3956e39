package com.sunrise;

public class Probe {
    public static String where() {
        return "com.sunrise";
    }
}
