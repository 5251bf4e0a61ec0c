#include "asset.h"

#include "../core/function.h"

namespace vdp {
namespace {

// obj.name(args...): the Java calls go through the wrappers' own methods.
template <class... Args>
PyObject* call_method(PyObject* obj, PyObject* name, Args... args) {
    PyObject* argv[] = {obj, args...};
    return PyObject_VectorcallMethod(name, argv, sizeof...(Args) + 1, nullptr);
}

// str.format of a literal template.
template <class... Args>
PyObject* format(const char* templ, Args... args) {
    Obj t = Obj::steal(PyUnicode_FromString(templ));
    if (!t) return nullptr;
    return call_method(t.get(), VDP_ID("format"), args...);
}

// Python's `a op b` taken as a truth value: 1, 0, or -1 on error (no identity shortcut).
int compare(PyObject* a, PyObject* b, int op) {
    Obj r = Obj::steal(PyObject_RichCompare(a, b, op));
    return r ? PyObject_IsTrue(r.get()) : -1;
}

// Raises cls with a text made by format() (which may have failed, with its own error set).
PyObject* raise_with(PyObject* cls, PyObject* text) {
    if (text) PyErr_SetObject(cls, text);
    Py_XDECREF(text);
    return nullptr;
}

PyObject* int_of(long long v) { return PyLong_FromLongLong(v); }

PyObject* AssetFile_init(PyObject* const* a, PyObject*, PyObject*) {
    PyObject *self = a[0], *context = a[1], *path = a[2];
    Obj prefix = Obj::steal(global(VDP_ID("ASSET_PREFIX")));
    Obj re = Obj::steal(prefix ? global(VDP_ID("re")) : nullptr);
    if (!re) return nullptr;
    // The prefix goes in as it is: it is a pattern of its own.
    Obj pattern = Obj::steal(format("^{}/(.+)$", prefix.get()));
    if (!pattern) return nullptr;
    Obj match = Obj::steal(call_method(re.get(), VDP_ID("search"), pattern.get(), path));
    if (!match) return nullptr;
    if (match.get() == Py_None) {
        Obj error = Obj::steal(global(VDP_ID("InvalidAssetPathError")));
        if (!error) return nullptr;
        return raise_with(error.get(), format("not an {} path: '{}'", prefix.get(), path));
    }
    if (PyObject_SetAttr(self, VDP_ID("name"), path) < 0) return nullptr;
    Obj one = Obj::steal(int_of(1));
    Obj asset = Obj::steal(one ? call_method(match.get(), VDP_ID("group"), one.get()) : nullptr);
    Obj get_stream = Obj::steal(asset ? global(VDP_ID("AssetFile_get_stream")) : nullptr);
    if (!get_stream) return nullptr;
    Obj stream =
        Obj::steal(PyObject_CallFunctionObjArgs(get_stream.get(), context, asset.get(), nullptr));
    if (!stream || PyObject_SetAttr(self, VDP_ID("stream"), stream.get()) < 0) return nullptr;
    // Position 0 stays marked for good, so that every seek can reset to it.
    Obj limit = Obj::steal(int_of(2147483647));
    Obj marked =
        Obj::steal(limit ? call_method(stream.get(), VDP_ID("mark"), limit.get()) : nullptr);
    Obj zero = Obj::steal(marked ? int_of(0) : nullptr);
    if (!zero || PyObject_SetAttr(self, VDP_ID("offset"), zero.get()) < 0) return nullptr;
    Obj length = Obj::steal(call_method(stream.get(), VDP_ID("available")));
    if (!length || PyObject_SetAttr(self, VDP_ID("length"), length.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

// A Java int or long result as a C value; -1 with an exception set when it is no int.
bool as_count(PyObject* n, long long* out) {
    *out = PyLong_AsLongLong(n);
    return !(*out == -1 && PyErr_Occurred());
}

// Fills array from its start: one read(byte[]), then read(byte[], off, len) for what a short
// read left, until the array is full or the stream ends. The count read, or -1 at the end of
// the stream before any byte; -2 with an exception set.
long long read_into(PyObject* stream, PyObject* array) {
    Py_ssize_t size = PyObject_Length(array);
    if (size < 0) return -2;
    Obj n = Obj::steal(call_method(stream, VDP_ID("read"), array));
    long long total;
    if (!n || !as_count(n.get(), &total)) return -2;
    if (total == -1) return -1;
    while (total > 0 && total < size) {
        Obj off = Obj::steal(int_of(total));
        Obj len = Obj::steal(off ? int_of(size - total) : nullptr);
        n = Obj::steal(len ? call_method(stream, VDP_ID("read"), array, off.get(), len.get())
                           : nullptr);
        long long got;
        if (!n || !as_count(n.get(), &got)) return -2;
        if (got <= 0) break;  // the end (or a stream that makes no progress)
        total += got;
    }
    return total;
}

PyObject* AssetFile_read(PyObject* const* a, PyObject*, PyObject*) {
    PyObject *self = a[0], *size_arg = a[1];
    Obj stream = Obj::steal(PyObject_GetAttr(self, VDP_ID("stream")));
    if (!stream) return nullptr;
    Obj size = Obj::borrow(size_arg);
    if (size.get() == Py_None) {
        size = Obj::steal(call_method(stream.get(), VDP_ID("available")));
        if (!size) return nullptr;
    }
    Obj jarray = Obj::steal(global(VDP_ID("jarray")));
    Obj byte_array = Obj::steal(jarray ? PyObject_CallOneArg(jarray.get(), VDP_ID("B")) : nullptr);
    Obj array =
        Obj::steal(byte_array ? PyObject_CallOneArg(byte_array.get(), size.get()) : nullptr);
    if (!array) return nullptr;
    long long read_len = read_into(stream.get(), array.get());
    if (read_len == -2) return nullptr;
    if (read_len == -1) return PyBytes_FromStringAndSize(nullptr, 0);
    Obj count = Obj::steal(int_of(read_len));
    Obj offset = Obj::steal(count ? PyObject_GetAttr(self, VDP_ID("offset")) : nullptr);
    Obj moved = Obj::steal(offset ? PyNumber_InPlaceAdd(offset.get(), count.get()) : nullptr);
    if (!moved || PyObject_SetAttr(self, VDP_ID("offset"), moved.get()) < 0) return nullptr;
    Obj zero = Obj::steal(int_of(0));
    return zero ? call_method(array.get(), VDP_ID("__bytes__"), zero.get(), count.get()) : nullptr;
}

// The position a seek asks for, from os.SEEK_SET, SEEK_CUR and SEEK_END as they are now.
PyObject* seek_target(PyObject* self, PyObject* offset, PyObject* whence) {
    Obj os = Obj::steal(global(VDP_ID("os")));
    if (!os) return nullptr;
    static const char* const names[] = {"SEEK_SET", "SEEK_CUR", "SEEK_END"};
    static const char* const bases[] = {nullptr, "offset", "length"};
    for (int i = 0; i < 3; ++i) {
        Obj value = Obj::steal(PyObject_GetAttrString(os.get(), names[i]));
        int is = value ? compare(whence, value.get(), Py_EQ) : -1;
        if (is < 0) return nullptr;
        if (!is) continue;
        if (!bases[i]) return Py_NewRef(offset);
        Obj base = Obj::steal(PyObject_GetAttrString(self, bases[i]));
        return base ? PyNumber_Add(base.get(), offset) : nullptr;
    }
    return raise_with(PyExc_ValueError, format("unsupported whence: {}", whence));
}

// Skips `count` bytes from the current position, over short skips, until none is made.
bool skip_forward(PyObject* stream, long long count) {
    while (count > 0) {
        Obj n = Obj::steal(int_of(count));
        Obj skipped = Obj::steal(n ? call_method(stream, VDP_ID("skip"), n.get()) : nullptr);
        long long got;
        if (!skipped || !as_count(skipped.get(), &got)) return false;
        if (got <= 0) break;  // the end of the stream
        count -= got;
    }
    return true;
}

// The target as a Java long, checked before the stream moves so that a refused seek leaves
// the stream where it was.
bool seek_position(PyObject* target, long long* out) {
    if (!PyLong_Check(target) || PyBool_Check(target)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %s object to long",
                     _PyType_Name(Py_TYPE(target)));
        return false;
    }
    if (!as_count(target, out)) return false;
    if (*out < 0) {
        raise_with(PyExc_ValueError, format("negative seek position {}", target));
        return false;
    }
    return true;
}

PyObject* AssetFile_seek(PyObject* const* a, PyObject*, PyObject*) {
    PyObject* self = a[0];
    Obj target = Obj::steal(seek_target(self, a[1], a[2]));
    long long position;
    if (!target || !seek_position(target.get(), &position)) return nullptr;
    Obj stream = Obj::steal(PyObject_GetAttr(self, VDP_ID("stream")));
    Obj reset = Obj::steal(stream ? call_method(stream.get(), VDP_ID("reset")) : nullptr);
    if (!reset || !skip_forward(stream.get(), position)) return nullptr;
    // The position asked for, whether or not the asset is that long.
    if (PyObject_SetAttr(self, VDP_ID("offset"), target.get()) < 0) return nullptr;
    return target.release();
}

PyObject* AssetFile_tell(PyObject* const* a, PyObject*, PyObject*) {
    return PyObject_GetAttr(a[0], VDP_ID("offset"));
}

PyObject* AssetFile_close(PyObject* const* a, PyObject*, PyObject*) {
    Obj stream = Obj::steal(PyObject_GetAttr(a[0], VDP_ID("stream")));
    Obj closed = Obj::steal(stream ? call_method(stream.get(), VDP_ID("close")) : nullptr);
    if (!closed || PyObject_SetAttr(a[0], VDP_ID("stream"), Py_None) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* AssetFile_get_stream_fn(PyObject* const* a, PyObject*, PyObject*) {
    PyObject *context = a[0], *s = a[1];
    Obj jclass = Obj::steal(global(VDP_ID("jclass")));
    Obj manager = Obj::steal(
        jclass ? PyObject_CallOneArg(jclass.get(), VDP_ID("android.content.res.AssetManager"))
               : nullptr);
    Obj assets = Obj::steal(manager ? call_method(context, VDP_ID("getAssets")) : nullptr);
    Obj open = Obj::steal(assets ? PyObject_GetAttr(assets.get(), VDP_ID("open")) : nullptr);
    Obj mode =
        Obj::steal(open ? PyObject_GetAttr(manager.get(), VDP_ID("ACCESS_RANDOM")) : nullptr);
    return mode ? PyObject_CallFunctionObjArgs(open.get(), s, mode.get(), nullptr) : nullptr;
}

const char* const init_params[] = {"self", "context", "path"};
const FuncSpec init_spec = {.name = "__init__",
                            .qualname = "AssetFile.__init__",
                            .body = AssetFile_init,
                            .params = init_params};
const char* const read_params[] = {"self", "size"};
const FuncSpec read_spec = {
    .name = "read", .qualname = "AssetFile.read", .body = AssetFile_read, .params = read_params};
const char* const seek_params[] = {"self", "offset", "whence"};
const FuncSpec seek_spec = {
    .name = "seek", .qualname = "AssetFile.seek", .body = AssetFile_seek, .params = seek_params};
const FuncSpec tell_spec = {
    .name = "tell", .qualname = "AssetFile.tell", .body = AssetFile_tell, .params = kSelfParams};
const FuncSpec close_spec = {
    .name = "close", .qualname = "AssetFile.close", .body = AssetFile_close, .params = kSelfParams};
const char* const get_stream_params[] = {"context", "s"};
const FuncSpec get_stream_spec = {.name = "AssetFile_get_stream",
                                  .qualname = "AssetFile_get_stream",
                                  .body = AssetFile_get_stream_fn,
                                  .params = get_stream_params};

bool add_method(PyObject* dict, const FuncSpec* fdef, PyObject* defaults = nullptr) {
    Obj f = Obj::steal(make_function(fdef, defaults));
    return f && PyDict_SetItemString(dict, fdef->name, f.get()) == 0;
}

// The plain class AssetFile(object), its methods in the order of its body.
bool def_asset_file() {
    Obj os = Obj::steal(global(VDP_ID("os")));
    if (!os) return false;
    Obj seek_set = Obj::steal(PyObject_GetAttrString(os.get(), "SEEK_SET"));
    Obj seek_defaults = Obj::steal(seek_set ? PyTuple_Pack(1, seek_set.get()) : nullptr);
    Obj read_defaults = Obj::steal(PyTuple_Pack(1, Py_None));
    Obj dict = Obj::steal(PyDict_New());
    if (!seek_defaults || !read_defaults || !dict ||
        PyDict_SetItemString(dict.get(), "__module__", VDP_ID("java.vardelpy")) < 0 ||
        PyDict_SetItemString(dict.get(), "__qualname__", VDP_ID("AssetFile")) < 0 ||
        !add_method(dict.get(), &init_spec) ||
        !add_method(dict.get(), &read_spec, read_defaults.get()) ||
        !add_method(dict.get(), &seek_spec, seek_defaults.get()) ||
        !add_method(dict.get(), &tell_spec) || !add_method(dict.get(), &close_spec))
        return false;
    Obj cls = Obj::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O",
                                               "AssetFile", &PyBaseObject_Type, dict.get()));
    return cls && set_global(VDP_ID("AssetFile"), cls.get());
}

}  // namespace

bool asset_body() {
    if (!set_global(VDP_ID("ASSET_PREFIX"), VDP_ID("/android_asset"))) return false;
    if (!def_asset_file() || !def_function(&get_stream_spec)) return false;
    Obj error = Obj::steal(
        PyErr_NewException("java.vardelpy.InvalidAssetPathError", PyExc_ValueError, nullptr));
    return error && set_global(VDP_ID("InvalidAssetPathError"), error.get());
}

}  // namespace vdp
