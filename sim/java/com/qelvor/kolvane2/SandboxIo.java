package com.qelvor.kolvane2;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;

/**
 * Files beneath the sandbox, opened by the phone's own native (no symbolic
 * link followed in any component, regular files only, no write through a
 * second hard link). Used once kolvane-phone has loaded that native.
 */
final class SandboxIo {
    static volatile boolean available;

    private SandboxIo() {
    }

    // folder[0] receives a written file's folder descriptor.
    static native int open(String root, String relative, int mode, int[] folder);
    static native boolean markUnfinished(int folder, String name, int fd);
    static native int read(int fd, byte[] b, int off, int len);
    static native boolean write(int fd, byte[] b, int off, int len);
    static native long size(int fd);
    static native boolean close(int fd);
    static native boolean remove(String root, String relative);

    static final class In extends InputStream {
        private final int fd;
        private boolean closed;

        In(int fd) {
            this.fd = fd;
        }

        @Override
        public int read() throws IOException {
            byte[] one = new byte[1];
            return read(one, 0, 1) <= 0 ? -1 : one[0] & 0xFF;
        }

        @Override
        public int read(byte[] b, int off, int len) throws IOException {
            int n = SandboxIo.read(fd, b, off, len);
            if (n == -2) {
                throw new IOException("read failed");
            }
            return n;
        }

        @Override
        public void close() {
            if (!closed) {
                closed = true;
                SandboxIo.close(fd);
            }
        }
    }

    static final class Out extends OutputStream {
        private final int fd;
        private final int folder;  // where the file is, by descriptor: no path is looked up again
        private final String name;
        private boolean closed;
        private boolean released;

        Out(int fd, int folder, String name) {
            this.fd = fd;
            this.folder = folder;
            this.name = name;
        }

        @Override
        public void write(int b) throws IOException {
            write(new byte[] {(byte) b}, 0, 1);
        }

        @Override
        public void write(byte[] b, int off, int len) throws IOException {
            if (!SandboxIo.write(fd, b, off, len)) {
                throw new IOException("write failed");
            }
        }

        /** The file renamed NAME.unfinished in its own folder; false when it could not be. */
        boolean markUnfinished() {
            return SandboxIo.markUnfinished(folder, name, closed ? -1 : fd);
        }

        @Override
        public void close() throws IOException {
            if (!closed) {
                closed = true;
                if (!SandboxIo.close(fd)) {
                    throw new IOException("close failed");
                }
            }
        }

        /** After close: the folder's descriptor goes too. */
        void release() {
            if (!released) {
                released = true;
                SandboxIo.close(folder);
            }
        }
    }
}
