package com.qelvor.kolvane2;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * How long the simulated phone takes, from kolvane-phone --timing FILE. One
 * {@code NAME DURATION...} a line, {@code #} to the end of a line a comment; a
 * duration is a whole number with ms, s or m. A name the file leaves out, and
 * every name without --timing, takes no time at all.
 *
 * <pre>
 * bluetooth.discovery 4s    # the target is found this long after StartBluetoothDiscovery
 * wifi.connect 1500ms       # ConnectWifiAP to a connection with an RSSI
 * camera.capture 400ms      # CaptureImage answers after this
 * keys 1s 1500ms 2s         # after StartKeyTest: the keys file's first, second... key
 * </pre>
 *
 * <p>keys gives one offset a key, none before the one before; keys past the
 * last offset arrive with the last.
 */
final class PhoneTiming {
    /** A timing file that cannot be used; the message names FILE or FILE:LINE. */
    static final class BadFile extends Exception {
        private static final long serialVersionUID = 1L;

        BadFile(String message) {
            super(message);
        }
    }

    static final PhoneTiming NONE = new PhoneTiming();

    private static final Pattern DURATION = Pattern.compile("([0-9]{1,12})(ms|s|m)");
    private static final String[] NAMES = {
        "bluetooth.discovery", "wifi.connect", "camera.capture", "keys"};

    /** Milliseconds, or null: at once. */
    final Long discoveryMs;
    final Long wifiConnectMs;
    final Long captureMs;
    /** The offset of each key after StartKeyTest, or null: every key at once. */
    final long[] keyOffsetsMs;

    private PhoneTiming() {
        this(new HashMap<>());
    }

    private PhoneTiming(Map<String, long[]> given) {
        discoveryMs = single(given.get("bluetooth.discovery"));
        wifiConnectMs = single(given.get("wifi.connect"));
        captureMs = single(given.get("camera.capture"));
        keyOffsetsMs = given.get("keys");
    }

    private static Long single(long[] values) {
        return values == null ? null : values[0];
    }

    /** The offset after StartKeyTest at which key i (from 0) is pressed. */
    long keyOffsetMs(int i) {
        return keyOffsetsMs[Math.min(i, keyOffsetsMs.length - 1)];
    }

    /** The most a timing or keys file may hold: a page of text, never a device's endless bytes. */
    static final int FILE_BOUND = 1 << 20;

    /** A small text file read whole to FILE_BOUND; a larger one is refused after that many bytes. */
    static String readBounded(Path file) throws IOException {
        byte[] bytes;
        try (java.io.InputStream in = Files.newInputStream(file)) {
            bytes = in.readNBytes(FILE_BOUND + 1);
        }
        if (bytes.length > FILE_BOUND) {
            throw new IOException("larger than " + FILE_BOUND + " bytes");
        }
        return StandardCharsets.UTF_8.newDecoder()
                .decode(java.nio.ByteBuffer.wrap(bytes))
                .toString();
    }

    static PhoneTiming read(Path file) throws BadFile {
        List<String> lines;
        try {
            lines = readBounded(file).lines().collect(java.util.stream.Collectors.toList());
        } catch (java.nio.charset.CharacterCodingException e) {
            throw new BadFile(file + ": not a text file");
        } catch (NoSuchFileException e) {
            throw new BadFile(file + ": no such file");
        } catch (IOException e) {
            throw new BadFile(file + ": cannot read it: " + e.getMessage());
        }
        Map<String, long[]> given = new HashMap<>();
        Map<String, Integer> givenAt = new HashMap<>();
        for (int n = 1; n <= lines.size(); n++) {
            String line = lines.get(n - 1);
            int hash = line.indexOf('#');
            String[] words = (hash >= 0 ? line.substring(0, hash) : line).trim().split("\\s+");
            if (words[0].isEmpty()) {
                continue;
            }
            String where = file + ":" + n + ": ";
            String name = words[0];
            if (!List.of(NAMES).contains(name)) {
                throw new BadFile(where + "unknown name " + name + " (known: "
                        + String.join(", ", NAMES) + ")");
            }
            if (givenAt.containsKey(name)) {
                throw new BadFile(where + name + " given again (first at line "
                        + givenAt.get(name) + ")");
            }
            boolean list = name.equals("keys");
            if (words.length < 2 || (!list && words.length > 2)) {
                throw new BadFile(where + name
                        + (list ? " takes one duration a key" : " takes one duration"));
            }
            long[] values = new long[words.length - 1];
            for (int i = 0; i < values.length; i++) {
                values[i] = duration(where, words[i + 1]);
                if (i > 0 && values[i] < values[i - 1]) {
                    throw new BadFile(where + name + ": " + words[i + 1] + " comes before "
                            + words[i] + "; a key is pressed no sooner than the one before");
                }
            }
            given.put(name, values);
            givenAt.put(name, n);
        }
        return new PhoneTiming(given);
    }

    private static long duration(String where, String word) throws BadFile {
        Matcher m = DURATION.matcher(word);
        if (!m.matches()) {
            throw new BadFile(where + "bad duration " + word
                    + ": a whole number with ms, s or m, as in 500ms, 10s, 2m");
        }
        long n = Long.parseLong(m.group(1));
        switch (m.group(2)) {
            case "m": return n * 60_000;
            case "s": return n * 1000;
            default: return n;
        }
    }
}
