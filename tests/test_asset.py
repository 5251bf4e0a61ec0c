"""Asset files: a read-only, seekable file over an asset, opened through an Android context.

The context and asset manager are test stand-ins (tests/java) over a folder made here. Their
streams log every call; a chunk above 0 makes every read and skip return at most that many
bytes, as real streams may.
"""
import os

import pytest

DATA = bytes(range(256))
TEXT = b"line one\nline two\n"
OPENED = "open(1) mark(2147483647) available()"


@pytest.fixture(scope="module")
def asset_root(tmp_path_factory):
    root = tmp_path_factory.mktemp("assets")
    (root / "all.bin").write_bytes(DATA)
    (root / "dir").mkdir()
    (root / "dir" / "file.txt").write_bytes(TEXT)
    return str(root)


@pytest.fixture(scope="module")
def make_context(vp, asset_root):
    TestContext = vp.jclass("com.vardel.test.TestContext")
    return lambda chunk=0: TestContext(asset_root, chunk)


@pytest.fixture(params=[0, 3], ids=["whole", "short"])
def binary(request, vp, make_context):
    """The asset of all byte values, over a stream with whole or short reads and skips."""
    return vp.AssetFile(make_context(request.param), "/android_asset/all.bin")


def test_module_definitions(vp):
    names = list(vars(vp))
    at = names.index("import_override")
    assert names[at + 1:at + 5] == ["ASSET_PREFIX", "AssetFile", "AssetFile_get_stream",
                                    "InvalidAssetPathError"]
    assert vp.ASSET_PREFIX == "/android_asset"
    assert "AssetFile" not in vp.__all__
    assert vp.AssetFile.__bases__ == (object,)
    methods = [k for k in vars(vp.AssetFile) if not k.startswith("__") or k == "__init__"]
    assert methods == ["__init__", "read", "seek", "tell", "close"]
    assert vp.AssetFile.seek.__defaults__ == (os.SEEK_SET,)
    assert vp.AssetFile.read.__defaults__ == (None,)
    assert vp.InvalidAssetPathError.__bases__ == (ValueError,)
    assert vp.InvalidAssetPathError.__module__ == "java.vardelpy"


@pytest.mark.parametrize("path", ["/android_asset/dir/file.txt", "/android_asset/dir/file.txt\n"])
def test_open(vp, make_context, path):
    f = vp.AssetFile(make_context(), path)
    assert (f.name, f.offset, f.tell(), f.length) == (path, 0, 0, len(TEXT))
    assert f.stream.calls() == OPENED
    assert f.read() == TEXT


def test_get_stream_opens_for_random_access(vp, make_context):
    AssetManager = vp.jclass("android.content.res.AssetManager")
    stream = vp.AssetFile_get_stream(make_context(), "dir/file.txt")
    assert stream.calls() == "open(%d)" % AssetManager.ACCESS_RANDOM


@pytest.mark.parametrize("path", [
    "/android_asset", "/android_asset/", "assets/x", "x/android_asset/a", "/android_asset/a\nb",
    "/android_asset/a\n\n", "/android_asset_x/a",
])
def test_invalid_path_fails_before_java(vp, path):
    # The context is no Java object: reaching it would fail otherwise.
    with pytest.raises(vp.InvalidAssetPathError) as info:
        vp.AssetFile(object(), path)
    assert str(info.value) == "not an /android_asset path: '%s'" % path


def test_prefix_goes_into_the_pattern_unescaped(vp, make_context, monkeypatch):
    monkeypatch.setattr(vp, "ASSET_PREFIX", "/android.asset")
    assert vp.AssetFile(make_context(), "/android-asset/all.bin").read() == DATA
    with pytest.raises(vp.InvalidAssetPathError, match="^not an /android.asset path: 'x'$"):
        vp.AssetFile(make_context(), "x")


def test_path_not_str(vp):
    with pytest.raises(TypeError):
        vp.AssetFile(object(), b"/android_asset/all.bin")


def test_missing_asset_raises_java_exception(vp, make_context):
    with pytest.raises(vp.jclass("java.io.FileNotFoundException"), match="^nope"):
        vp.AssetFile(make_context(), "/android_asset/nope")


END, CUR = os.SEEK_END, os.SEEK_CUR


# Each case: calls on a fresh file of DATA, and what each returns.
@pytest.mark.parametrize("calls, results", [
    ([("read",), ("tell",), ("read",), ("tell",)], [DATA, 256, b"", 256]),
    ([("read", 0), ("tell",)], [b"", 0]),
    ([("read", 10), ("read", 5), ("tell",)], [DATA[:10], DATA[10:15], 15]),
    ([("read", 300), ("tell",)], [DATA, 256]),
    ([("seek", 0, END)], [256]),
    ([("seek", -2, END), ("read",), ("tell",)], [254, DATA[-2:], 256]),
    ([("seek", 3), ("seek", 2, CUR), ("read", 4)], [3, 5, DATA[5:9]]),
    ([("read", 100), ("seek", 10), ("read", 5), ("seek", -5, CUR)],
     [DATA[:100], 10, DATA[10:15], 10]),
    ([("seek", 200), ("read",), ("tell",)], [200, DATA[200:], 256]),
    ([("seek", 0, END), ("read",), ("tell",)], [256, b"", 256]),
    # Past the end: tell keeps the position asked for, and reads find the end.
    ([("seek", 300), ("tell",), ("read",), ("read", 4), ("tell",)], [300, 300, b"", b"", 300]),
])
def test_read_seek_tell(binary, calls, results):
    assert [getattr(binary, name)(*args) for name, *args in calls] == results


@pytest.mark.parametrize("chunk, after_open", [
    (0, "read(0,4) reset() skip(6)"),
    (3, "read(0,4) read(3,1) reset() skip(6) skip(3)"),
])
def test_short_reads_and_skips_are_continued(vp, make_context, chunk, after_open):
    f = vp.AssetFile(make_context(chunk), "/android_asset/all.bin")
    assert f.read(4) == DATA[:4]
    assert f.seek(2, os.SEEK_CUR) == 6
    assert f.stream.calls() == OPENED + " " + after_open


@pytest.mark.parametrize("args, error, text", [
    ((0, 3), ValueError, "unsupported whence: 3"),
    ((0, None), ValueError, "unsupported whence: None"),
    ((-1,), ValueError, "negative seek position -1"),
    ((-300, os.SEEK_END), ValueError, "negative seek position -44"),
    ((-20, os.SEEK_CUR), ValueError, "negative seek position -10"),
    ((2.5,), TypeError, "Cannot convert float object to long"),
    ((2 ** 64,), OverflowError, None),
])
def test_refused_seek_leaves_file_as_it_was(binary, args, error, text):
    binary.read(10)
    calls = binary.stream.calls()
    with pytest.raises(error) as info:
        binary.seek(*args)
    if text:
        assert str(info.value) == text
    assert binary.tell() == 10
    assert binary.stream.calls() == calls
    assert binary.read(2) == DATA[10:12]


def test_negative_size_fails_in_array_creation(binary):
    with pytest.raises(ValueError, match="^negative array length: -1$"):
        binary.read(-1)
    assert binary.tell() == 0
    assert binary.stream.calls() == OPENED


def test_close(binary):
    stream = binary.stream
    binary.read(7)
    assert binary.close() is None
    assert binary.stream is None
    assert stream.calls().endswith(" close()")
    assert binary.tell() == 7
    for call in (binary.read, lambda: binary.read(1), lambda: binary.seek(0), binary.close):
        with pytest.raises(AttributeError, match="'NoneType' object has no attribute"):
            call()
