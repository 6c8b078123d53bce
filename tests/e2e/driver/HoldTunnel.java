// Holds one tunnel open through the Java entry while standard input stays open, for shell
// tests and the demo.
// Usage: java HoldTunnel LIBRARY CONFIG_FILE ADDRESS MTU ALLOWED SOCKS_PORT [FORWARD_PORT TARGET]
// Prints "started" (or "start failed: <error text>" and exits 1), then "stopped" once standard
// input has ended and the tunnel is stopped.
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import marlo.softphone.core.CorvelJni;

public final class HoldTunnel {
    public static void main(String[] args) throws Exception {
        if (args.length != 6 && args.length != 8) {
            System.err.println("usage: HoldTunnel LIBRARY CONFIG_FILE ADDRESS MTU ALLOWED SOCKS_PORT"
                               + " [FORWARD_PORT TARGET]");
            System.exit(2);
        }
        System.load(Path.of(args[0]).toAbsolutePath().toString());
        String config = Files.readString(Path.of(args[1]), StandardCharsets.UTF_8);
        int forwardPort = args.length == 8 ? Integer.parseInt(args[6]) : 0;
        String forwardTarget = args.length == 8 ? args[7] : "";
        String error = CorvelJni.start(config, args[2], Integer.parseInt(args[3]), args[4],
                                       Integer.parseInt(args[5]), forwardPort, forwardTarget);
        if (error != null) {
            System.out.println("start failed: " + error);
            System.exit(1);
        }
        System.out.println("started");
        System.out.flush();
        while (System.in.read() >= 0) {
        }
        CorvelJni.stop();
        System.out.println("stopped");
    }
}
