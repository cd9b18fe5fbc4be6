package com.qelvor.kolvane2;

import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;

/**
 * The phone's storage for the file transfer commands, kept inside one sandbox
 * directory. A path from the PC names a file inside it: a ".." component, an
 * absolute path outside it, or a symbolic link that leads out of it is refused.
 *
 * <p>Results, as the station reads them: open, write, delete and close answer 0
 * when done and 1 when not; a read answers the bytes it delivered (0 at the end)
 * or -1 when no file is open for reading. The open selector is 0 to read, 1 to
 * write (created or emptied) and 2 to append.
 */
public class PhoneFiles {
    public static final int READ = 0;
    public static final int WRITE = 1;
    public static final int APPEND = 2;
    // The most one read delivers, which sizes the native's read buffer too.
    // hasMoreData needs it before any buffer comes.
    private static final int CHUNK = ProtocolLimits.CHUNK_MAX;
    private static final int BUFFER = 64 * 1024;  // many chunks a system call

    private final Path root;
    private InputStream in;
    private OutputStream out;
    private Path writing;  // the file out writes, until it is closed
    private SandboxIo.Out beneath;  // out's own end when the phone's native writes it
    private long remaining;
    private long written;  // by the PC into the file being written
    private final Defects defects = Defects.active();

    public PhoneFiles(String sandbox) throws IOException {
        root = Paths.get(sandbox).toRealPath();
    }

    /** The file a PC path names inside the sandbox, or null when it may not be used. */
    Path resolve(String path) {
        if (path == null || path.isEmpty() || path.indexOf('\0') >= 0) {
            return null;
        }
        Path given = Paths.get(path);
        for (Path part : given) {
            if (part.toString().equals("..")) {
                return null;
            }
        }
        Path target = (given.isAbsolute() ? given : root.resolve(given)).normalize();
        if (!target.startsWith(root) || target.equals(root)) {
            return null;
        }
        try {
            // What exists of the path must stay inside once its links are followed.
            Path existing = target;
            while (existing != null && !Files.exists(existing, LinkOption.NOFOLLOW_LINKS)) {
                existing = existing.getParent();
            }
            if (existing == null || !existing.toRealPath().startsWith(root)) {
                return null;
            }
            if (Files.isSymbolicLink(target) && !target.toRealPath().startsWith(root)) {
                return null;
            }
        } catch (IOException e) {
            return null;
        }
        return target;
    }

    public synchronized int open(int selector, String path) {
        close();
        Path file = resolve(path);
        if (file == null) {
            return 1;
        }
        if (SandboxIo.available) {
            return openBeneath(selector, file);
        }
        try {
            if (selector == READ) {
                if (!Files.isRegularFile(file)) {
                    return 1;
                }
                remaining = Files.size(file);
                in = new BufferedInputStream(Files.newInputStream(file), BUFFER);
            } else if (selector == WRITE || selector == APPEND) {
                out = new BufferedOutputStream(Files.newOutputStream(file, StandardOpenOption.CREATE,
                        StandardOpenOption.WRITE,
                        selector == WRITE ? StandardOpenOption.TRUNCATE_EXISTING : StandardOpenOption.APPEND),
                        BUFFER);
                writing = file;
            } else {
                return 1;
            }
            return 0;
        } catch (IOException e) {
            return 1;
        }
    }

    // The same open through the phone's native, beneath the sandbox's descriptor.
    private int openBeneath(int selector, Path file) {
        if (selector != READ && selector != WRITE && selector != APPEND) {
            return 1;
        }
        int[] folder = {-1};
        int fd = SandboxIo.open(root.toString(), root.relativize(file).toString(), selector, folder);
        if (fd < 0) {
            return 1;
        }
        if (selector == READ) {
            remaining = SandboxIo.size(fd);
            in = new BufferedInputStream(new SandboxIo.In(fd), BUFFER);
        } else {
            beneath = new SandboxIo.Out(fd, folder[0], file.getFileName().toString());
            out = new BufferedOutputStream(beneath, BUFFER);
            writing = file;
        }
        return 0;
    }

    /** 1 while more than one chunk is left to read, so the chunk about to be read is not the last. */
    public synchronized int hasMoreData() {
        return in != null && remaining > CHUNK ? 1 : 0;
    }

    public synchronized int read(byte[] buffer) {
        if (in == null) {
            return -1;
        }
        try {
            int total = 0;
            int want = Math.min(buffer.length, CHUNK);
            while (total < want) {
                int n = in.read(buffer, total, want - total);
                if (n < 0) {
                    break;
                }
                total += n;
            }
            remaining -= total;
            return total;
        } catch (IOException e) {
            return -1;
        }
    }

    public synchronized int write(int length, byte[] data) {
        if (out == null || length < 0 || length > data.length) {
            return 1;
        }
        if (length > 0 && defects.on("storage-full")) {
            return 1;
        }
        if (length > 0 && written == 0 && defects.on("storage-flips-byte")) {
            data = data.clone();
            data[0] ^= (byte) 0xFF;
        }
        try {
            out.write(data, 0, length);
            written += length;
            return 0;
        } catch (IOException e) {
            return 1;
        }
    }

    public synchronized int delete(String path) {
        Path file = resolve(path);
        if (SandboxIo.available) {
            return file != null && SandboxIo.remove(root.toString(), root.relativize(file).toString())
                    ? 0 : 1;
        }
        try {
            return file != null && Files.isRegularFile(file, LinkOption.NOFOLLOW_LINKS)
                    && Files.deleteIfExists(file) ? 0 : 1;
        } catch (IOException e) {
            return 1;
        }
    }

    public synchronized int close() {
        boolean open = in != null || out != null;
        return end(true) && open ? 0 : 1;
    }

    /**
     * Ends a file session whose client went (or a phone that stops) without a
     * close: every byte written so far is flushed to disk, and a file being
     * written is renamed NAME.unfinished, so it never looks complete.
     */
    public synchronized void abandon() {
        end(false);
    }

    // Ends the session; false when its file could not be finished. A file
    // being written that is not finished (its last bytes or its close fail,
    // or its session is abandoned) is left as NAME.unfinished, never under its name.
    private boolean end(boolean finish) {
        boolean done = true;
        boolean tried = false;
        try {
            if (in != null) {
                in.close();
            }
        } catch (IOException e) {
            done = false;
        }
        if (out != null) {
            try {
                out.flush();
            } catch (IOException e) {
                done = false;
            }
            if (!done || !finish) {
                tried = true;
                markUnfinished();  // while its descriptor says which file it is
            }
            try {
                out.close();
            } catch (IOException e) {
                done = false;
            }
            if (!tried && !done) {
                markUnfinished();  // its close failed
            }
            if (beneath != null) {
                beneath.release();
            }
        }
        in = null;
        out = null;
        beneath = null;
        writing = null;
        remaining = 0;
        written = 0;
        return done;
    }

    private void markUnfinished() {
        if (beneath != null) {
            if (!beneath.markUnfinished()) {
                System.err.println("kolvane-phone: cannot mark " + writing + " unfinished");
            }
            return;
        }
        try {
            Files.move(writing, writing.resolveSibling(writing.getFileName() + ".unfinished"),
                    java.nio.file.StandardCopyOption.REPLACE_EXISTING);
        } catch (IOException e) {
            System.err.println("kolvane-phone: cannot mark " + writing + " unfinished: " + e);
        }
    }
}
