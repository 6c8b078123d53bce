package marlo.softphone.core;

// The Java application's binding of the tunnel library, as the softphone declares it.
public final class CorvelJni {
    private CorvelJni() {}

    public static native String start(String config, String address, int mtu, String allowed,
                                      int socksPort, int forwardPort, String forwardTarget);

    public static native void stop();
}
