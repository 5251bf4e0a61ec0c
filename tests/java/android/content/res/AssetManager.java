package android.content.res;

import java.io.ByteArrayInputStream;
import java.io.File;
import java.io.FileNotFoundException;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;

/**
 * Test stand-in for Android's asset manager: opens the files under a folder as assets. With a
 * positive chunk, its streams return at most that many bytes per read and skip, as a real
 * stream may.
 */
public final class AssetManager {
    public static final int ACCESS_RANDOM = 1;

    private final File root;
    private final int chunk;

    public AssetManager(String root, int chunk) {
        this.root = new File(root);
        this.chunk = chunk;
    }

    public InputStream open(String fileName, int accessMode) throws IOException {
        File file = new File(root, fileName);
        if (!file.isFile()) throw new FileNotFoundException(fileName);
        return new Stream(Files.readAllBytes(file.toPath()), chunk, accessMode);
    }

    /** An in-memory asset stream that logs the calls made on it. */
    public static final class Stream extends ByteArrayInputStream {
        private final int chunk;
        private final StringBuilder calls = new StringBuilder();

        Stream(byte[] data, int chunk, int accessMode) {
            super(data);
            this.chunk = chunk;
            log("open(" + accessMode + ")");
        }

        private void log(String call) {
            if (calls.length() > 0) calls.append(' ');
            calls.append(call);
        }

        private int cap(int n) {
            return chunk > 0 ? Math.min(n, chunk) : n;
        }

        /** The calls so far, e.g. "open(1) mark(10) available() read(0,4)". */
        public String calls() {
            return calls.toString();
        }

        @Override
        public synchronized int read(byte[] b, int off, int len) {
            log("read(" + off + "," + len + ")");
            return super.read(b, off, cap(len));
        }

        @Override
        public synchronized long skip(long n) {
            log("skip(" + n + ")");
            return super.skip(chunk > 0 ? Math.min(n, chunk) : n);
        }

        @Override
        public synchronized int available() {
            log("available()");
            return super.available();
        }

        @Override
        public void mark(int readAheadLimit) {
            log("mark(" + readAheadLimit + ")");
            super.mark(readAheadLimit);
        }

        @Override
        public synchronized void reset() {
            log("reset()");
            super.reset();
        }

        @Override
        public void close() throws IOException {
            log("close()");
            super.close();
        }
    }
}
