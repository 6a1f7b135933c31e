// A stand-in for the Java signer jar "kxsigner.jar". It decrypts its one argument, the
// task file, on its own (an independent reader of the library's encrypted files), appends
// the task's text to the file named by KX_STANDIN_SIGNER_LOG, and answers from files
// beside each document:
//   "<input>.qr.json"  the QR-code array of a "qrdetect" task (else "[]")
//   "<input>.heap"     a count: while above 0 it is lowered and the run fails as a runtime
//                      without memory does
//   "<input>.sig.json" a SignatureResult line after the document is signed
//   "<input>.delay"    milliseconds to wait before exiting
//   "<input>.signdelay" milliseconds to wait after signing it (a "sign" task only)
//   "<input>.exit"     "<code>[ <text>]": the text ("\n" and "\t" written as escapes) is
//                      printed and the run exits with the code
// A document's output may name a folder: the signed copy goes into it under its own name.
// A document whose name holds "fail" is not signed.

import java.io.FileOutputStream;
import java.io.FileDescriptor;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import javax.crypto.Cipher;
import javax.crypto.spec.IvParameterSpec;
import javax.crypto.spec.SecretKeySpec;

public final class KxSignerStandin {
    private static final String SALT = "Kx4Sgn7Qe2Lm9Vt";
    private static final int ROUNDS = 1000;
    private static final String LOG_VARIABLE = "KX_STANDIN_SIGNER_LOG";
    // Separates the tasks in the log.
    private static final String LOG_MARKER = "=== task ===\n";

    private static PrintStream out;

    public static void main(String[] args) throws Exception {
        out = new PrintStream(new FileOutputStream(FileDescriptor.out), true, "UTF-8");
        if (args.length != 1) {
            finish(2, "An error occurred: expected one argument, got " + args.length);
        }
        // A task reads when it decrypts and is JSON: bytes of another key pass the padding's
        // check now and then, and are no task either.
        String text;
        Map<String, Object> task;
        try {
            text = decrypt(Paths.get(args[0]));
            @SuppressWarnings("unchecked")
            Map<String, Object> read = (Map<String, Object>) new Json(text).value();
            task = read;
        } catch (Exception e) {
            finish(3, "An error occurred: cannot read task");
            return;
        }
        String log = System.getenv(LOG_VARIABLE);
        if (log != null) {
            Files.write(Paths.get(log), (LOG_MARKER + text + "\n").getBytes(StandardCharsets.UTF_8),
                    StandardOpenOption.CREATE, StandardOpenOption.APPEND);
        }
        @SuppressWarnings("unchecked")
        List<Object> documents = (List<Object>) task.get("documents");
        if ("qrdetect".equals(task.get("task"))) {
            detect(input(documents.get(0)));
        } else {
            for (Object document : documents) {
                sign(document);
            }
        }
        int code = 0;
        String exitText = null;
        for (Object document : documents) {
            String input = input(document);
            String delay = readIfPresent(input + ".delay");
            if (delay != null) {
                Thread.sleep(Long.parseLong(delay.trim()));
            }
            String exit = readIfPresent(input + ".exit");
            if (exit != null && exitText == null) {
                String[] parts = exit.trim().split(" ", 2);
                code = Integer.parseInt(parts[0]);
                exitText = parts.length > 1 ? parts[1].replace("\\n", "\n").replace("\\t", "\t") : "";
            }
        }
        finish(code, exitText);
    }

    private static void detect(String input) throws Exception {
        Path heap = Paths.get(input + ".heap");
        if (Files.exists(heap)) {
            int left = Integer.parseInt(new String(Files.readAllBytes(heap), StandardCharsets.UTF_8).trim());
            if (left > 0) {
                Files.write(heap, Integer.toString(left - 1).getBytes(StandardCharsets.UTF_8));
                out.println("Error occurred during initialization of VM");
                finish(1, "Could not reserve enough space for object heap");
            }
        }
        out.println("[WARNING] test warning");
        String results = readIfPresent(input + ".qr.json");
        out.println("QR Code detection results:");
        out.println(results != null ? results : "[]");
    }

    @SuppressWarnings("unchecked")
    private static void sign(Object document) throws Exception {
        Map<String, Object> fields = (Map<String, Object>) document;
        String input = (String) fields.get("input");
        String output = (String) fields.get("output");
        String name = Paths.get(input).getFileName().toString();
        out.println("========== Signing: " + name + " ==========");
        if (name.contains("fail")) {
            out.println("Error during the signing process: " + input + ": timeout");
            return;
        }
        Path target = Paths.get(output);
        if (Files.isDirectory(target)) {
            target = target.resolve(name);
        }
        Files.copy(Paths.get(input), target, StandardCopyOption.REPLACE_EXISTING);
        out.println("Signed and validated file at: " + target);
        String result = readIfPresent(input + ".sig.json");
        if (result != null) {
            out.println("SignatureResult: " + result.trim());
        }
        String delay = readIfPresent(input + ".signdelay");
        if (delay != null) {
            Thread.sleep(Long.parseLong(delay.trim()));
        }
    }

    @SuppressWarnings("unchecked")
    private static String input(Object document) {
        return (String) ((Map<String, Object>) document).get("input");
    }

    private static void finish(int code, String text) {
        if (text != null && !text.isEmpty()) {
            out.println(text);
        }
        out.flush();
        System.exit(code);
    }

    private static String readIfPresent(String path) throws Exception {
        Path file = Paths.get(path);
        return Files.exists(file) ? new String(Files.readAllBytes(file), StandardCharsets.UTF_8) : null;
    }

    // The key comes from the file's path as the signer was given it, as the library makes it.
    private static String decrypt(Path file) throws Exception {
        MessageDigest sha = MessageDigest.getInstance("SHA-256");
        byte[] digest = sha.digest((file.toString() + SALT).getBytes(StandardCharsets.UTF_8));
        for (int round = 0; round < ROUNDS; ++round) {
            digest = sha.digest(digest);
        }
        byte[] data = Files.readAllBytes(file);
        Cipher cipher = Cipher.getInstance("AES/CBC/PKCS5Padding");
        cipher.init(Cipher.DECRYPT_MODE, new SecretKeySpec(Arrays.copyOf(digest, 16), "AES"),
                new IvParameterSpec(Arrays.copyOf(data, 16)));
        return new String(cipher.doFinal(data, 16, data.length - 16), StandardCharsets.UTF_8);
    }

    // Just enough JSON for a task file: objects, arrays, strings, numbers, literals.
    private static final class Json {
        private final String text;
        private int at;

        Json(String text) {
            this.text = text;
        }

        Object value() {
            skipBlanks();
            char c = text.charAt(at);
            if (c == '{') {
                Map<String, Object> object = new LinkedHashMap<>();
                ++at;
                while (peek() != '}') {
                    String key = (String) value();
                    expect(':');
                    object.put(key, value());
                    if (peek() == ',') {
                        ++at;
                    }
                }
                ++at;
                return object;
            }
            if (c == '[') {
                List<Object> array = new ArrayList<>();
                ++at;
                while (peek() != ']') {
                    array.add(value());
                    if (peek() == ',') {
                        ++at;
                    }
                }
                ++at;
                return array;
            }
            if (c == '"') {
                return string();
            }
            int start = at;
            while (at < text.length() && ",}] \n\r\t".indexOf(text.charAt(at)) < 0) {
                ++at;
            }
            String word = text.substring(start, at);
            if (word.equals("true") || word.equals("false")) {
                return Boolean.valueOf(word);
            }
            return word.equals("null") ? null : Double.valueOf(word);
        }

        private String string() {
            StringBuilder s = new StringBuilder();
            ++at;
            for (char c = text.charAt(at++); c != '"'; c = text.charAt(at++)) {
                if (c == '\\') {
                    char e = text.charAt(at++);
                    switch (e) {
                        case 'n': s.append('\n'); break;
                        case 't': s.append('\t'); break;
                        case 'r': s.append('\r'); break;
                        case 'b': s.append('\b'); break;
                        case 'f': s.append('\f'); break;
                        case 'u': s.append((char) Integer.parseInt(text.substring(at, at + 4), 16)); at += 4; break;
                        default: s.append(e);
                    }
                } else {
                    s.append(c);
                }
            }
            return s.toString();
        }

        private char peek() {
            skipBlanks();
            return text.charAt(at);
        }

        private void expect(char c) {
            if (peek() != c) {
                throw new IllegalArgumentException("expected " + c + " at " + at);
            }
            ++at;
        }

        private void skipBlanks() {
            while (at < text.length() && Character.isWhitespace(text.charAt(at))) {
                ++at;
            }
        }
    }
}
