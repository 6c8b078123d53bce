// Drives the tunnel library through its Java entries in a real JVM, against the fixture's
// WireGuard peer. Usage: java LifecycleTest <path of libcorvel.so>
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.net.Proxy;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ConcurrentLinkedQueue;
import marlo.softphone.core.CorvelJni;

public final class LifecycleTest {
    static final List<String> failures = new ArrayList<>();
    static String config;
    static String address;
    static String inner;

    static void check(String what, boolean ok) {
        System.out.println((ok ? "ok   " : "FAIL ") + what);
        if (!ok) failures.add(what);
    }

    static int freePort() throws IOException {
        try (ServerSocket s = new ServerSocket(0, 1, java.net.InetAddress.getLoopbackAddress())) {
            return s.getLocalPort();
        }
    }

    static boolean answers(int port) {
        try (Socket s = new Socket()) {
            s.connect(new InetSocketAddress("127.0.0.1", port), 2000);
            return true;
        } catch (IOException e) {
            return false;
        }
    }

    static String readAll(InputStream in) throws IOException {
        return new String(in.readAllBytes(), StandardCharsets.ISO_8859_1);
    }

    // GET /whoami through the SOCKS5 proxy with Java's own SOCKS client; a failure gives its
    // message instead.
    static String whoamiViaSocks(int socksPort, String host) {
        try {
            return whoami(socksPort, host);
        } catch (IOException e) {
            return "failed: " + e;
        }
    }

    static String whoami(int socksPort, String host) throws IOException {
        Proxy proxy = new Proxy(Proxy.Type.SOCKS, new InetSocketAddress("127.0.0.1", socksPort));
        try (Socket s = new Socket(proxy)) {
            s.setSoTimeout(20000);
            s.connect(InetSocketAddress.createUnresolved(host, 8080), 20000);
            OutputStream out = s.getOutputStream();
            out.write(("GET /whoami HTTP/1.0\r\nHost: " + host + "\r\n\r\n").getBytes(StandardCharsets.US_ASCII));
            out.flush();
            String response = readAll(s.getInputStream());
            int body = response.indexOf("\r\n\r\n");
            return body < 0 ? response : response.substring(body + 4).trim();
        }
    }

    // Opens a forward connection and checks one echo round trip; the socket stays open. Null
    // when the round trip fails.
    static Socket echoThroughForward(int forwardPort, String text) {
        try {
            return echo(forwardPort, text);
        } catch (IOException e) {
            System.out.println("  echo: " + e);
            return null;
        }
    }

    static Socket echo(int forwardPort, String text) throws IOException {
        Socket s = new Socket("127.0.0.1", forwardPort);
        s.setSoTimeout(20000);
        s.getOutputStream().write(text.getBytes(StandardCharsets.US_ASCII));
        byte[] buf = new byte[text.length()];
        int got = 0;
        while (got < buf.length) {
            int n = s.getInputStream().read(buf, got, buf.length - got);
            if (n < 0) break;
            got += n;
        }
        if (!new String(buf, 0, got, StandardCharsets.US_ASCII).equals(text)) {
            s.close();
            throw new IOException("echo mismatch");
        }
        return s;
    }

    // True when the connection ends (end of stream or reset) within the time-out.
    static boolean ends(Socket s) {
        try {
            s.setSoTimeout(10000);
            return s.getInputStream().read() < 0;
        } catch (java.net.SocketTimeoutException e) {
            return false;
        } catch (IOException e) {
            return true;
        }
    }

    static long countEntries(String dir) throws IOException {
        try (var stream = Files.list(Path.of(dir))) {
            return stream.count();
        }
    }

    static boolean settlesAtOrBelow(String dir, long limit) throws Exception {
        for (int i = 0; i < 200; i++) {
            if (countEntries(dir) <= limit) return true;
            Thread.sleep(50);
        }
        System.out.println("  " + dir + ": " + countEntries(dir) + " entries, expected at most " + limit);
        return false;
    }

    // How many of the process's threads bear this name. A thread that native code starts
    // inherits the name of the thread that started it.
    static long threadsNamed(String name) throws IOException {
        long n = 0;
        try (var tasks = Files.list(Path.of("/proc/self/task"))) {
            for (Path task : (Iterable<Path>) tasks::iterator) {
                try {
                    if (Files.readString(task.resolve("comm")).trim().equals(name)) n++;
                } catch (IOException gone) {
                    // the thread ended meanwhile
                }
            }
        }
        return n;
    }

    // Runs CorvelJni.stop on a thread of its own; true when it returned within the time-out.
    static boolean stopReturns(String threadName) throws InterruptedException {
        Thread stopper = new Thread(CorvelJni::stop, threadName);
        stopper.start();
        stopper.join(20000);
        return !stopper.isAlive();
    }

    // A stop with nothing running changes nothing: it returns, leaves no thread and no
    // descriptor behind, and leaves the library's lock free for the next call. False when a
    // stop did not return, since every later call would then wait for ever.
    static boolean stopBeforeAnyStart() throws Exception {
        countEntries("/proc/self/fd");
        long fds = countEntries("/proc/self/fd");
        boolean first = stopReturns("first-stop");
        check("stop before any start returns", first);
        if (!first) return false;
        check("stop before any start leaves no thread of its own", threadsNamed("first-stop") == 0);
        check("stop before any start leaves no descriptor open", settlesAtOrBelow("/proc/self/fd", fds));
        boolean second = stopReturns("second-stop");
        check("a second stop returns too: the first left the lock free", second);
        return second;
    }

    static void lifecycle() throws Exception {
        int socks = freePort();
        int fwd = freePort();
        String echoTarget = inner + ":7000";

        String err = CorvelJni.start(config, address, 1420, inner + "/24", socks, 0, "");
        check("valid start returns null (got " + err + ")", err == null);
        check("SOCKS5 listener answers", answers(socks));
        String seen = whoamiViaSocks(socks, inner);
        check("through the tunnel: the peer sees our tunnel address (" + seen + ")",
              address.equals(seen));

        err = CorvelJni.start(config, address, 1420, null, socks, fwd, echoTarget);
        check("restart on the same SOCKS port returns null (got " + err + ")", err == null);
        String direct = whoamiViaSocks(socks, inner);
        check("a null allowed routes nothing: the same host is reached directly (" + direct + ")",
              !direct.startsWith("failed") && !address.equals(direct));
        check("SOCKS5 listener answers after restart", answers(socks));
        Socket relay = echoThroughForward(fwd, "hello through the tunnel");
        check("forward relays to the echo server inside the tunnel", relay != null);

        err = CorvelJni.start(config, address, 1420, null, socks, fwd, echoTarget);
        check("restart with the same ports returns null", err == null);
        check("restart closes the old tunnel's relays", relay != null && ends(relay));
        if (relay != null) relay.close();
        Socket again = echoThroughForward(fwd, "again");
        check("the new forward listener relays", again != null);
        if (again != null) again.close();

        err = CorvelJni.start(config, null, 1420, null, socks, fwd, echoTarget);
        check("null address gives an error text", err != null && !err.isEmpty());
        check("after a failed start no SOCKS listener runs", !answers(socks));
        check("after a failed start no forward listener runs", !answers(fwd));

        err = CorvelJni.start(config, address, 1420, null, 0, 0, echoTarget);
        check("both ports 0 returns null", err == null);
        err = CorvelJni.start(config, address, 1420, null, -1, -5, echoTarget);
        check("both ports negative returns null", err == null);
        check("no listener after ports 0 or less", !answers(socks) && !answers(fwd));

        err = CorvelJni.start(config, address, 1420, null, socks, socks, echoTarget);
        check("the same port twice fails", err != null);
        check("the same port twice leaves nothing listening", !answers(socks));

        err = CorvelJni.start(config, address + "\u0000", 1420, null, socks, 0, "");
        check("U+0000 arrives as C0 80 and comes back in the error text (got " + err + ")",
              err != null && err.contains(address + "\u0000"));
        err = CorvelJni.start(config, "\uD83D\uDE00\u00e9", 1420, null, socks, 0, "");
        check("characters outside ASCII round-trip through the error text",
              err != null && err.contains("\uD83D\uDE00\u00e9"));

        err = CorvelJni.start("no equals sign here\n", address, 1420, null, socks, 0, "");
        check("a rejected configuration gives the engine's IPC error (got " + err + ")",
              err != null && err.startsWith("IPC error -71: "));
        check("a rejected configuration leaves nothing running", !answers(socks));

        err = CorvelJni.start(null, address, 1420, null, socks, 0, "");
        check("a null configuration is an empty one", err == null && answers(socks));

        CorvelJni.stop();
        CorvelJni.stop();
        check("stop twice returns, nothing listens", !answers(socks));
    }

    // Eight threads start and stop at once; afterwards nothing runs and nothing leaked.
    static void concurrentStartStop() throws Exception {
        int socks = freePort();
        int fwd = freePort();
        // Warm up the JVM's own threads and descriptors before taking the baseline.
        CorvelJni.start(config, address, 1420, null, socks, fwd, inner + ":7000");
        CorvelJni.stop();
        Thread.sleep(500);
        long fds = countEntries("/proc/self/fd");
        long tasks = countEntries("/proc/self/task");

        ConcurrentLinkedQueue<String> errors = new ConcurrentLinkedQueue<>();
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < 8; t++) {
            final int id = t;
            Thread th = new Thread(() -> {
                for (int i = 0; i < 200; i++) {
                    if ((i + id) % 2 == 0) {
                        String e = CorvelJni.start(config, address, 1420, inner + "/24", socks, fwd,
                                                   inner + ":7000");
                        if (e != null) errors.add(e);
                    } else {
                        CorvelJni.stop();
                    }
                }
            });
            threads.add(th);
            th.start();
        }
        for (Thread th : threads) th.join(300000);
        CorvelJni.stop();
        check("every concurrent start succeeded " + errors, errors.isEmpty());
        check("no listener after the concurrent run", !answers(socks) && !answers(fwd));
        check("no leaked thread", settlesAtOrBelow("/proc/self/task", tasks));
        check("no leaked descriptor", settlesAtOrBelow("/proc/self/fd", fds));
    }

    public static void main(String[] args) throws Exception {
        System.load(args[0]);
        config = Files.readString(Path.of(System.getenv("CORVEL_PEER_CONFIG")));
        address = System.getenv("CORVEL_TUNNEL_ADDR");
        inner = System.getenv("CORVEL_PEER_INNER");
        if (stopBeforeAnyStart()) {
            lifecycle();
            concurrentStartStop();
        }
        if (!failures.isEmpty()) {
            System.out.println(failures.size() + " check(s) failed");
            System.exit(1);
        }
        System.out.println("all checks passed");
    }
}
