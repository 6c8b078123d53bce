// Java's own SOCKS client (java.net.Proxy of type SOCKS) through the SOCKS5 port of a tunnel
// that this JVM started through the Java entry, against the fixture's WireGuard peer.
// Usage (inside tests/fixture/with-peer): java SocksClientTest <path of libcorvel.so>
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.HttpURLConnection;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.Proxy;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import marlo.softphone.core.CorvelJni;

public final class SocksClientTest {
    static final List<String> failures = new ArrayList<>();
    static int checks = 0;
    static Proxy proxy;
    static int http;
    static int echo;

    static void check(String what, Object expected, Object actual) {
        ++checks;
        boolean ok = expected.equals(actual);
        System.out.println((ok ? "ok   " : "FAIL ") + what
                           + (ok ? "" : ": expected '" + expected + "', got '" + actual + "'"));
        if (!ok) failures.add(what);
    }

    static String env(String name) {
        String v = System.getenv(name);
        if (v == null) throw new IllegalStateException("missing " + name + " (run under with-peer)");
        return v;
    }

    static int freePort() throws IOException {
        try (ServerSocket s = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
            return s.getLocalPort();
        }
    }

    // GET /whoami over a raw socket through the proxy; the destination is handed to the proxy
    // as it is: a name unresolved (address type 3), a resolved IPv4 (1) or IPv6 (4) address.
    static String whoami(InetSocketAddress destination) {
        try (Socket s = new Socket(proxy)) {
            s.setSoTimeout(25000);
            s.connect(destination, 25000);
            OutputStream out = s.getOutputStream();
            out.write("GET /whoami HTTP/1.0\r\n\r\n".getBytes(StandardCharsets.US_ASCII));
            out.flush();
            String reply = new String(s.getInputStream().readAllBytes(), StandardCharsets.ISO_8859_1);
            int body = reply.indexOf("\r\n\r\n");
            return body < 0 ? "no body: " + reply : reply.substring(body + 4).trim();
        } catch (IOException e) {
            return "failed: " + e.getMessage();
        }
    }

    static InetSocketAddress resolved(String literal, int port) throws IOException {
        return new InetSocketAddress(InetAddress.getByName(literal), port);
    }

    // The client's and the server's view of a connection through the HTTP client of the JDK.
    static String viaUrl(String url) {
        try {
            HttpURLConnection c = (HttpURLConnection) new URL(url).openConnection(proxy);
            c.setConnectTimeout(25000);
            c.setReadTimeout(25000);
            try (InputStream in = c.getInputStream()) {
                return new String(in.readAllBytes(), StandardCharsets.ISO_8859_1).trim();
            }
        } catch (IOException e) {
            return "failed: " + e.getMessage();
        }
    }

    // 4 MB each way through the echo server, written by one thread and read by this one. The
    // client keeps its sending half open until all came back: ending it would end the relay.
    static String echoRoundTrip(InetSocketAddress destination) {
        byte[] sent = new byte[4 << 20];
        new Random(7).nextBytes(sent);
        try (Socket s = new Socket(proxy)) {
            s.setSoTimeout(25000);
            s.connect(destination, 25000);
            Thread writer = new Thread(() -> {
                try {
                    s.getOutputStream().write(sent);
                } catch (IOException ignored) {
                }
            });
            writer.start();
            byte[] got = s.getInputStream().readNBytes(sent.length);
            writer.join();
            return Arrays.equals(sent, got) ? "same" : "differs (" + got.length + " bytes)";
        } catch (IOException | InterruptedException e) {
            return "failed: " + e.getMessage();
        }
    }

    static String refused(InetSocketAddress destination) {
        try (Socket s = new Socket(proxy)) {
            s.connect(destination, 25000);
            return "connected";
        } catch (IOException e) {
            return "refused";
        }
    }

    public static void main(String[] args) throws Exception {
        System.load(Path.of(args[0]).toAbsolutePath().toString());
        String config = Files.readString(Path.of(env("CORVEL_PEER_CONFIG")));
        String tunnel = env("CORVEL_TUNNEL_ADDR");
        http = Integer.parseInt(env("CORVEL_HTTP_PORT"));
        echo = Integer.parseInt(env("CORVEL_ECHO_PORT"));
        int socksPort = freePort();
        proxy = new Proxy(Proxy.Type.SOCKS, new InetSocketAddress("127.0.0.1", socksPort));

        check("start", "null",
              String.valueOf(CorvelJni.start(config, tunnel, 1420, "10.77.0.0/24", socksPort, 0, "")));

        check("routed.test by name is routed", tunnel,
              whoami(InetSocketAddress.createUnresolved("routed.test", http)));
        check("10.77.0.1 as an IPv4 address is routed", tunnel, whoami(resolved("10.77.0.1", http)));
        check("mixed.test by name: the routed one of its addresses", tunnel,
              whoami(InetSocketAddress.createUnresolved("mixed.test", http)));
        check("127.0.0.1 is direct", "127.0.0.1", whoami(resolved("127.0.0.1", http)));
        check("direct.test by name is direct", "127.0.0.1",
              whoami(InetSocketAddress.createUnresolved("direct.test", http)));
        check("fd77::1 as an IPv6 address is direct", "fd77::1", whoami(resolved("fd77::1", http)));
        check("the JDK's HTTP client through the proxy, routed", tunnel,
              viaUrl("http://routed.test:" + http + "/whoami"));
        check("the JDK's HTTP client through the proxy, direct", "127.0.0.1",
              viaUrl("http://127.0.0.1:" + http + "/whoami"));
        check("echo through the tunnel", "same", echoRoundTrip(resolved("10.77.0.1", echo)));
        check("echo directly", "same", echoRoundTrip(resolved("127.0.0.1", echo)));
        check("a name nobody knows is refused", "refused",
              refused(InetSocketAddress.createUnresolved("unknown.test", http)));

        CorvelJni.stop();
        check("after stop the port is closed", "refused", refused(resolved("127.0.0.1", http)));

        System.out.println("SocksClientTest: " + checks + " checks, " + failures.size() + " failed");
        System.exit(failures.isEmpty() ? 0 : 1);
    }
}
