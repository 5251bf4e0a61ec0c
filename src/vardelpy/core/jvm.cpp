#include "jvm.h"

#include <dlfcn.h>
#include <sys/resource.h>

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "env.h"
#include "errors.h"
#include "function.h"
#include "hooks.h"
#include "refs.h"
#include "utils.h"

namespace vdp {

// Set by set_jvm before the rest of its setup. A failure there does not reset it, so set_jvm
// refuses a second attempt.
JavaVM* java_vm = nullptr;
// set_jvm_rest replaces the None with a GlobalRef to the loader of the bridge classes, or leaves
// None if Java reports no loader for them.
PyObject* class_loader = nullptr;  // None once the jvm component's body has run
// Assigned in the last step of set_jvm_rest, so a non-null value means that class_loader has been
// settled.
jmethodID forName_method = nullptr;
bool jvm_forked = false;

// Thread.currentThread and setContextClassLoader, for the threads that get_jnienv attaches.
static jclass thread_class = nullptr;  // global reference, kept for the process
// Both IDs stay valid as long as their class is loaded, which the global reference above ensures.
// The second one is assigned last and is the one tested, so when it is set the other two are set
// as well.
static jmethodID currentThread_method = nullptr;
static jmethodID setContextClassLoader_method = nullptr;

// A thread attached from Python has no context class loader; libraries that load classes or
// services through it (JDBC, ServiceLoader users) need the one that loads the bridge classes.
static bool set_context_class_loader(JNIEnv* env) {
    // With no loader known, or before context_loader_ready has run, there is nothing to set, and
    // that counts as success. get_jnienv needs this because set_jvm_rest calls it before the
    // loader is looked up.
    if (!setContextClassLoader_method || !class_loader || class_loader == Py_None) return true;
    LocalGuard thread(env, env->CallStaticObjectMethod(thread_class, currentThread_method));
    if (env::check_exception(env) < 0) return false;
    if (thread.get())
        env->CallVoidMethod(thread.get(), setContextClassLoader_method, ref_obj(class_loader));
    // Covers both the setter call and the case where it was skipped. A Java exception must not
    // stay pending, since most JNI calls are not allowed while one is.
    return env::check_exception(env) == 0;
}

// Returns the calling thread's JNIEnv, or null with a Python exception set. The pointer belongs to
// that thread and must not be used on another. The fork check comes before any call into the
// virtual machine, because such a call may hang in a forked child.
JNIEnv* get_jnienv() {
    if (!java_vm || jvm_forked) {
        if (jvm_forked)
            raise_exception(
                "the Java virtual machine does not survive fork(): this process is a forked child "
                "of the process that started it; start child processes with the \"spawn\" "
                "start method");
        else
            raise_exception("JVM not set");
        VDP_TB("get_jnienv");
        return nullptr;
    }
    JNIEnv* env = nullptr;
    // GetEnv first: attaching an attached thread is legal but slower.
    if (java_vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK) return env;
    // The thread stays attached until detach_thread runs on it, either through the patched Thread
    // method or through detach.
    jint r = java_vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
    if (r != JNI_OK) {
        PyErr_Format(PyExc_Exception, "AttachCurrentThread failed: %d", static_cast<int>(r));
        VDP_TB("get_jnienv");
        return nullptr;
    }
    // Reached only by a thread attached just now. One that was already attached returned above and
    // keeps whatever context class loader it has.
    if (!set_context_class_loader(env)) {
        VDP_TB("get_jnienv");
        return nullptr;
    }
    return env;
}

static void detach_thread() {
    // A forked child's virtual machine has no threads to detach, and calling it may hang.
    if (java_vm && !jvm_forked) java_vm->DetachCurrentThread();
}

// The method IDs set_context_class_loader needs; false with the exception set.
static bool context_loader_ready(JNIEnv* env) {
    // Run by set_jvm_rest once class_loader is set. The IDs are looked up once and cached, so that
    // attaching a thread later needs no lookups.
    LocalGuard klass(env, env->FindClass("java/lang/Thread"));
    if (!klass.get()) return env::expect_exception(env, "java.lang.Thread not found"), false;
    jmethodID current = env->GetStaticMethodID(static_cast<jclass>(klass.get()), "currentThread",
                                               "()Ljava/lang/Thread;");
    // Skipped if the first lookup failed, because a Java exception is then pending and another
    // lookup must not be made. One test of set below thus covers both lookups.
    jmethodID set = current
                        ? env->GetMethodID(static_cast<jclass>(klass.get()),
                                           "setContextClassLoader", "(Ljava/lang/ClassLoader;)V")
                        : nullptr;
    if (!set) return env::expect_exception(env, "Thread methods not found"), false;
    // The local reference ends with this function, so the cached class needs a global one.
    thread_class = static_cast<jclass>(env->NewGlobalRef(klass.get()));
    if (!thread_class) return raise_exception("NewGlobalRef failed"), false;
    currentThread_method = current;
    setContextClassLoader_method = set;
    return true;
}

// Calls `obj.name()` and returns the result.
static PyObject* call_method0(PyObject* obj, const char* name) {
    return PyObject_CallMethod(obj, name, nullptr);
}

// The part of set_jvm that needs java_vm to be stored already, since get_jnienv raises "JVM not
// set" without it. Each failure returns false with an exception set, and steps already done are
// not undone.
static bool set_jvm_rest() {
    Obj config = Obj::steal(global(VDP_ID("config")));
    // Set before the hooks run, so code they trigger already sees the virtual machine as running.
    if (!config || PyObject_SetAttrString(config.get(), "vm_running", Py_True) < 0) return false;
    if (hooks.setup_bootstrap && !hooks.setup_bootstrap()) return false;
    if (hooks.enable_import && !hooks.enable_import()) return false;
    JNIEnv* env = get_jnienv();
    if (!env) return false;
    // The class loader and Class.forName need the class model; without it classes keep being
    // found with JNI FindClass.
    if (!hooks.setup_bootstrap) return true;
    assert(hooks.jclass && hooks.class_klass);  // installed by the same component
    // This class serves as the sample whose loader is taken: the loader that found it is the one
    // used for other classes.
    Obj python_cls = Obj::steal(hooks.jclass(VDP_ID("com.vardel.python.Python")));
    if (!python_cls) return false;
    Obj klass = Obj::steal(call_method0(python_cls.get(), "getClass"));
    if (!klass) return false;
    Obj loader = Obj::steal(call_method0(klass.get(), "getClassLoader"));
    if (!loader) return false;
    Obj loader_ref;
    // Java returns null for a class loaded by the bootstrap loader, which arrives here as None.
    if (loader.get() == Py_None) {
        loader_ref = Obj::none();
    } else {
        loader_ref = Obj::steal(PyObject_GetAttr(loader.get(), VDP_ID("_vardelpy_this")));
        if (!loader_ref) return false;
    }
    // class_loader is used later from other threads, where a local reference would not be valid,
    // so only a GlobalRef is accepted.
    if (loader_ref.get() != Py_None && !PyObject_TypeCheck(loader_ref.get(), &GlobalRefType)) {
        raise_cannot_convert(loader_ref.get(), "java.vardelpy.GlobalRef");
        return false;
    }
    // Hands the reference over to the global. Py_SETREF releases the old value without a null
    // test, so jvm_body must have put None there first.
    Py_SETREF(class_loader, loader_ref.release());
    if (!context_loader_ready(env)) return false;
    // The hook does not check what it returns, hence the tests below: first that it is None or a
    // reference object, then that it holds a class.
    Obj j_klass = Obj::steal(hooks.class_klass());
    if (!j_klass) return false;
    if (j_klass.get() != Py_None && !is_ref(j_klass.get())) {
        raise_cannot_convert(j_klass.get(), "java.vardelpy.JNIRef");
        return false;
    }
    if (j_klass.get() == Py_None || !ref_obj(j_klass.get())) {
        // A null class must never reach a JNI lookup.
        raise_exception("java.lang.Class is not available");
        return false;
    }
    // The form of forName with three parameters takes the class loader explicitly. env:: still
    // means the namespace although a local variable has the same name, because lookup before ::
    // ignores variables.
    jmethodID m = env::GetStaticMethodID(
        env, j_klass.get(), VDP_ID("forName"),
        VDP_ID("(Ljava/lang/String;ZLjava/lang/ClassLoader;)Ljava/lang/Class;"));
    if (!m) return false;
    forName_method = m;
    return true;
}

// Accepts one call per process and returns a new reference to None, or null with an exception set.
extern "C" PyObject* set_jvm(JavaVM* vm) {
    if (java_vm) {
        raise_exception("set_jvm cannot be called more than once");
        VDP_TB("set_jvm");
        return nullptr;
    }
    java_vm = vm;
    if (!set_jvm_rest()) {
        VDP_TB("set_jvm");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---- detach and the Thread patch ----

static const char kDetachDoc[] =
    "Detaches the current thread from the Java VM. This is done automatically on exit for threads\n"
    "    created via the :any:`threading` module. Any other non-Java-created thread which uses "
    "the\n"
    "    `java` module must call `detach` before the thread exits. Failure to do so will cause a\n"
    "    crash on some Java implementations, including most versions of Android.\n"
    "    ";

static PyObject* detach_body(PyObject* const*, PyObject*, PyObject*) {
    detach_thread();
    Py_RETURN_NONE;
}
static const FuncSpec detach_spec = {
    .name = "detach", .qualname = "detach", .doc = kDetachDoc, .body = detach_body};

static PyObject* Thread_bootstrap_inner_body(PyObject* const* a, PyObject*, PyObject*) {
    Obj original = Obj::steal(global(VDP_ID("Thread_bootstrap_inner_original")));
    Obj result;
    if (original) result = Obj::steal(PyObject_CallOneArg(original.get(), a[0]));
    {
        SavedError saved;
        detach_thread();
    }
    if (!result) return nullptr;
    Py_RETURN_NONE;
}
static const FuncSpec Thread_bootstrap_inner_spec = {.name = "Thread_bootstrap_inner",
                                                     .qualname = "Thread_bootstrap_inner",
                                                     .body = Thread_bootstrap_inner_body,
                                                     .params = kSelfParams};

// Replaces Thread's inner bootstrap method with Thread_bootstrap_inner. The method name depends on
// the Thread class, so the one it has is looked up first and recorded in the global b_i.
bool thread_body() {
    if (!def_function(&Thread_bootstrap_inner_spec)) return false;
    Obj thread = Obj::steal(global(VDP_ID("Thread")));
    if (!thread) return false;
    int has = PyObject_HasAttrString(thread.get(), "_Thread__bootstrap_inner");
    PyObject* b_i = has ? VDP_ID("_Thread__bootstrap_inner") : VDP_ID("_bootstrap_inner");
    if (!set_global(VDP_ID("b_i"), b_i)) return false;
    // A retried init keeps the first original rather than wrapping its own patch.
    Obj current = Obj::steal(PyObject_GetAttr(thread.get(), b_i));
    if (!current) return false;
    Obj original = current;
    // On a first run the current method is not of this type and is taken as the original. On a
    // retry it is the earlier patch, and its __wrapped_original__ leads back to the real one;
    // using the patch as the original would chain one patch onto another.
    if (Py_TYPE(current.get()) == function_type()) {
        PyObject* prev = PyObject_GetAttrString(current.get(), "__wrapped_original__");
        if (prev) {
            original = Obj::steal(prev);
        } else {
            PyErr_Clear();
        }
    }
    if (!set_global(VDP_ID("Thread_bootstrap_inner_original"), original.get())) return false;
    Obj patch = Obj::steal(global(VDP_ID("Thread_bootstrap_inner")));
    if (!patch) return false;
    // Attached before the patch is installed, so that a later retry finds it on the installed
    // method.
    if (PyObject_SetAttrString(patch.get(), "__wrapped_original__", original.get()) < 0)
        return false;
    return PyObject_SetAttr(thread.get(), b_i, patch.get()) == 0;
}

// ---- stand-alone start ----

static PyObject* path_exists(PyObject* os, PyObject* path) {
    // Asks Python's os.path and returns the result object, so the caller must still test its truth
    // and handle an error.
    Obj ospath = Obj::steal(PyObject_GetAttrString(os, "path"));
    if (!ospath) return nullptr;
    return PyObject_CallMethod(ospath.get(), "exists", "O", path);
}

// Returns the path of the virtual machine library under JAVA_HOME as a new str, or null with an
// exception set.
PyObject* jvm_lib_path() {
    Obj os = Obj::steal(global(VDP_ID("os")));
    // Each step runs only if the one before succeeded and yields null otherwise, so the single
    // test of platform covers all three lookups.
    Obj sys = Obj::steal(os ? global(VDP_ID("sys")) : nullptr);
    Obj platform = Obj::steal(sys ? global(VDP_ID("platform")) : nullptr);
    if (!platform) {
        VDP_TB("jvm_lib_path");
        return nullptr;
    }
    Obj environ = Obj::steal(PyObject_GetAttrString(os.get(), "environ"));
    if (!environ) return VDP_FAIL("jvm_lib_path");
    Obj home = Obj::steal(PyObject_GetItem(environ.get(), VDP_ID("JAVA_HOME")));
    if (!home) {
        // Only a missing variable gets the clearer message; other errors pass through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return VDP_FAIL("jvm_lib_path");
        PyErr_Clear();
        raise_exception("JAVA_HOME is not set");
        return VDP_FAIL("jvm_lib_path");
    }
    Obj exists = Obj::steal(path_exists(os.get(), home.get()));
    if (!exists) return VDP_FAIL("jvm_lib_path");
    int t = PyObject_IsTrue(exists.get());
    if (t < 0) return VDP_FAIL("jvm_lib_path");
    if (!t) {
        PyErr_Format(PyExc_Exception, "JAVA_HOME (%S) does not exist", home.get());
        return VDP_FAIL("jvm_lib_path");
    }
    // A JDK may keep its runtime in a jre directory. If there is one, the paths below start from
    // it.
    Obj jre = Obj::steal(PyUnicode_FromFormat("%S/jre", home.get()));
    if (!jre) return VDP_FAIL("jvm_lib_path");
    exists = Obj::steal(path_exists(os.get(), jre.get()));
    if (!exists || (t = PyObject_IsTrue(exists.get())) < 0) return VDP_FAIL("jvm_lib_path");
    if (t) home = jre;

    Obj sysplat = Obj::steal(PyObject_GetAttrString(sys.get(), "platform"));
    if (!sysplat) return VDP_FAIL("jvm_lib_path");
    // Gives 1 or 0 for the answer and -1 with an exception set, so callers test for a negative
    // value first.
    auto starts = [&](const char* prefix) {
        Obj r = Obj::steal(PyObject_CallMethod(sysplat.get(), "startswith", "s", prefix));
        return r ? PyObject_IsTrue(r.get()) : -1;
    };
    int d = starts("darwin");
    if (d < 0) return VDP_FAIL("jvm_lib_path");
    if (d) return PyUnicode_FromFormat("%S/lib/server/libjvm.dylib", home.get());
    // "cygwin" does not begin with "win", so it needs a test of its own, which is skipped if the
    // first one failed.
    int w = starts("win"), c = w < 0 ? -1 : starts("cygwin");
    if (w < 0 || c < 0) return VDP_FAIL("jvm_lib_path");
    if (w || c) return PyUnicode_FromFormat("%S/bin/server/jvm.dll", home.get());

    Obj machine = Obj::steal(PyObject_CallMethod(platform.get(), "machine", nullptr));
    Obj lower =
        Obj::steal(machine ? PyObject_CallMethod(machine.get(), "lower", nullptr) : nullptr);
    if (!lower) return VDP_FAIL("jvm_lib_path");
    // Maps the lower-case machine name to the directory used by older layouts. For example,
    // "x86_64" gives lib/amd64/server/libjvm.so under home.
    static const char* const table[][2] = {
        {"amd64", "amd64"}, {"x86_64", "amd64"}, {"arm", "arm"},  {"armv7l", "arm"},
        {"i386", "i386"},   {"i686", "i386"},    {"x86", "i386"},
    };
    const char* dir = nullptr;
    for (auto& row : table) {
        if (PyUnicode_Check(lower.get()) &&
            PyUnicode_CompareWithASCIIString(lower.get(), row[0]) == 0)
            dir = row[1];
    }
    if (!dir) {
        // A machine name outside the table raises KeyError with that name before any library path
        // is tried.
        PyErr_SetObject(PyExc_KeyError, lower.get());
        return VDP_FAIL("jvm_lib_path");
    }
    Obj path = Obj::steal(PyUnicode_FromFormat("%S/lib/%s/server/libjvm.so", home.get(), dir));
    if (!path) return VDP_FAIL("jvm_lib_path");
    // JDK 9 and later keep the library directly under lib/.
    exists = Obj::steal(path_exists(os.get(), path.get()));
    if (!exists || (t = PyObject_IsTrue(exists.get())) < 0) return VDP_FAIL("jvm_lib_path");
    if (!t) {
        Obj modern = Obj::steal(PyUnicode_FromFormat("%S/lib/server/libjvm.so", home.get()));
        if (!modern) return VDP_FAIL("jvm_lib_path");
        exists = Obj::steal(path_exists(os.get(), modern.get()));
        if (!exists || (t = PyObject_IsTrue(exists.get())) < 0) return VDP_FAIL("jvm_lib_path");
        // If neither file exists, the first path is kept, and the dlopen error in start_jvm then
        // names it.
        if (t) path = modern;
    }
    return path.release();
}

// dlerror returns null when there is no error to report, which becomes empty bytes. The text stays
// bytes and is shown with %R, so its encoding does not matter.
static PyObject* dlerror_bytes() {
    const char* e = dlerror();
    return PyBytes_FromString(e ? e : "");
}

static const char* const kStackSizeOptions[] = {"-Xss", "-XX:ThreadStackSize="};

static bool names_stack_size(const char* option) {
    for (const char* name : kStackSizeOptions)
        if (std::strncmp(option, name, std::strlen(name)) == 0) return true;
    return false;
}

// HotSpot's largest -Xss, and its default thread stack size.
constexpr std::size_t kMaxThreadStack = std::size_t(1) << 30;
#if defined(__aarch64__) || defined(__powerpc64__)
constexpr std::size_t kDefaultThreadStack = std::size_t(2) << 20;
#else
constexpr std::size_t kDefaultThreadStack = std::size_t(1) << 20;
#endif
// The gap that the kernel keeps between a growing stack and the mapping below it.
constexpr std::size_t kStackGuardGap = std::size_t(1) << 20;

// The size that the process's main thread's stack may grow to: the soft RLIMIT_STACK, cut
// short by the mapping below the stack. 0 when unknown.
static std::size_t main_stack_size() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) != 0) return 0;
    std::size_t size = limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : limit.rlim_cur;
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return size;
    char line[256];
    bool line_start = true;
    unsigned long from, to, below = 0;
    while (std::fgets(line, sizeof line, maps)) {
        bool parsed = line_start && std::sscanf(line, "%lx-%lx", &from, &to) == 2;
        line_start = std::strchr(line, '\n') != nullptr;
        if (!parsed) continue;  // the rest of a long line (the stack's own line is short)
        if (std::strstr(line, "[stack]")) {
            std::size_t room = to - below > kStackGuardGap ? to - below - kStackGuardGap : 0;
            if (room < size) size = room;
            break;
        }
        below = to;
    }
    std::fclose(maps);
    return size;
}

// HotSpot takes the stack of the process's main thread, whether it creates the virtual machine
// or attaches later, to be its default thread stack size, and puts its guard zones there: on a
// stack the process may have been given far more for. A thread stack size (-Xss) that covers
// the main thread's stack, inserted before the user's options, lets it keep that stack; Java
// threads made without a size of their own get the same (reserved address space, committed as
// used). Nothing is added when the user names a size, or when the stack is no larger than
// HotSpot's default. False with an exception set.
static bool add_stack_option(PyObject* opt_list) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(opt_list); ++i)
        if (names_stack_size(PyBytes_AS_STRING(PyList_GET_ITEM(opt_list, i)))) return true;
    // JAVA_TOOL_OPTIONS come before the given options, so a size there would lose to ours.
    if (const char* tool = std::getenv("JAVA_TOOL_OPTIONS"))
        for (const char* name : kStackSizeOptions)
            if (std::strstr(tool, name)) return true;
    std::size_t size = main_stack_size();
    if (size <= kDefaultThreadStack) return true;
    if (size > kMaxThreadStack) size = kMaxThreadStack;
    Obj option = Obj::steal(PyBytes_FromFormat("-Xss%zuk", size / 1024));
    return option && PyList_Insert(opt_list, 0, option.get()) == 0;
}

JavaVM* start_jvm() {
    Obj path = Obj::steal(jvm_lib_path());
    if (!path) return VDP_FAIL("start_jvm");
    Obj path_b = Obj::steal(str_for_c(path.get()));
    if (!path_b) return VDP_FAIL("start_jvm");
    void* lib = dlopen(PyBytes_AS_STRING(path_b.get()), RTLD_NOW);
    if (!lib) {
        Obj err = Obj::steal(dlerror_bytes());
        if (err) PyErr_Format(PyExc_Exception, "dlopen: %U: %R", path.get(), err.get());
        return VDP_FAIL("start_jvm");
    }
    using CreateFn = jint (*)(JavaVM**, void**, void*);
    auto create = reinterpret_cast<CreateFn>(dlsym(lib, "JNI_CreateJavaVM"));
    if (!create) {
        Obj err = Obj::steal(dlerror_bytes());
        if (err) PyErr_Format(PyExc_Exception, "dlfcn: JNI_CreateJavaVM: %R", err.get());
        return VDP_FAIL("start_jvm");
    }
    Obj config = Obj::steal(global(VDP_ID("config")));
    if (!config) return VDP_FAIL("start_jvm");
    Obj options = Obj::steal(PyObject_GetAttrString(config.get(), "options"));
    if (!options) return VDP_FAIL("start_jvm");
    Obj opt_list = Obj::steal(PyList_New(0));
    Obj it = Obj::steal(opt_list ? PyObject_GetIter(options.get()) : nullptr);
    if (!it) return VDP_FAIL("start_jvm");
    while (Obj item = Obj::steal(PyIter_Next(it.get()))) {
        Obj b = Obj::steal(str_for_c(item.get()));
        if (!b || PyList_Append(opt_list.get(), b.get()) < 0) return VDP_FAIL("start_jvm");
    }
    if (PyErr_Occurred() || !add_stack_option(opt_list.get())) return VDP_FAIL("start_jvm");
    Obj cp = Obj::steal(PyObject_CallMethod(config.get(), "expand_classpath", nullptr));
    if (!cp) return VDP_FAIL("start_jvm");
    Obj cp_opt = Obj::steal(PyUnicode_FromFormat("-Djava.class.path=%S", cp.get()));
    Obj cp_b = Obj::steal(cp_opt ? str_for_c(cp_opt.get()) : nullptr);
    if (!cp_b || PyList_Append(opt_list.get(), cp_b.get()) < 0) return VDP_FAIL("start_jvm");

    Py_ssize_t n = PyList_GET_SIZE(opt_list.get());
    std::vector<JavaVMOption> opts(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        opts[i].optionString = PyBytes_AS_STRING(PyList_GET_ITEM(opt_list.get(), i));
        opts[i].extraInfo = nullptr;
    }
    JavaVMInitArgs args;
    args.version = JNI_VERSION_1_6;
    args.nOptions = static_cast<jint>(n);
    args.options = opts.data();
    args.ignoreUnrecognized = JNI_FALSE;
    JavaVM* vm = nullptr;
    void* env = nullptr;
    jint r = create(&vm, &env, &args);
    if (r != JNI_OK) {
        PyErr_Format(PyExc_Exception, "JNI_CreateJavaVM failed: %d", static_cast<int>(r));
        return VDP_FAIL("start_jvm");
    }
    return vm;
}

// Whether vardelpy_init must leave the start to someone else: this process has a virtual
// machine, or its host set VARDELPY_PROCESS_TYPE to a value of its own. The value written below
// stops nothing: a child process inherits it, and a failed start in this process leaves it.
static int started_elsewhere(PyObject* environ) {
    if (java_vm) return 1;
    Obj value = Obj::steal(PyObject_GetItem(environ, VDP_ID("VARDELPY_PROCESS_TYPE")));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
        PyErr_Clear();
        return 0;
    }
    // The result is the negated comparison. "python" compares equal and gives 0, so the start goes
    // on; any other value gives 1; a failed comparison gives -1.
    int same = PyObject_RichCompareBool(value.get(), VDP_ID("python"), Py_EQ);
    return same < 0 ? -1 : !same;
}

static PyObject* vardelpy_init_body(PyObject* const*, PyObject*, PyObject*) {
    Obj os = Obj::steal(global(VDP_ID("os")));
    if (!os) return nullptr;
    Obj environ = Obj::steal(PyObject_GetAttrString(os.get(), "environ"));
    if (!environ) return nullptr;
    int elsewhere = started_elsewhere(environ.get());
    if (elsewhere < 0) return nullptr;
    if (elsewhere) Py_RETURN_NONE;
    if (PyObject_SetItem(environ.get(), VDP_ID("VARDELPY_PROCESS_TYPE"), VDP_ID("python")) < 0)
        return nullptr;
    JavaVM* vm = start_jvm();
    if (!vm) return nullptr;
    Obj r = Obj::steal(set_jvm(vm));
    if (!r) return nullptr;
    if (!hooks.jclass) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", "jclass");
        return nullptr;
    }
    Obj gp_cls = Obj::steal(hooks.jclass(VDP_ID("com.vardel.python.GenericPlatform")));
    Obj platform = Obj::steal(gp_cls ? PyObject_CallNoArgs(gp_cls.get()) : nullptr);
    if (!platform) return nullptr;
    Obj py_cls = Obj::steal(hooks.jclass(VDP_ID("com.vardel.python.Python")));
    if (!py_cls) return nullptr;
    r = Obj::steal(PyObject_CallMethod(py_cls.get(), "start", "O", platform.get()));
    if (!r) return nullptr;
    Py_RETURN_NONE;
}
static const FuncSpec vardelpy_init_spec = {
    .name = "vardelpy_init", .qualname = "vardelpy_init", .body = vardelpy_init_body};

// After fork() in a process whose virtual machine runs, the child has a copy of the virtual
// machine without its threads: every Java operation there raises instead of hanging.
static PyObject* after_fork_child_body(PyObject* const*, PyObject*, PyObject*) {
    if (java_vm) jvm_forked = true;
    Py_RETURN_NONE;
}
static const FuncSpec after_fork_child_spec = {
    .name = "after_fork_child", .qualname = "after_fork_child", .body = after_fork_child_body};

static bool register_fork_hook() {
    static bool registered = false;  // a retried init must not add a second hook
    if (registered) return true;
    Obj os = Obj::steal(global(VDP_ID("os")));
    // Made without def_function, so the hook is not bound in the module dict.
    Obj hook = Obj::steal(os ? make_function(&after_fork_child_spec) : nullptr);
    Obj reg = Obj::steal(hook ? PyObject_GetAttrString(os.get(), "register_at_fork") : nullptr);
    Obj kwargs = Obj::steal(reg ? Py_BuildValue("{sO}", "after_in_child", hook.get()) : nullptr);
    Obj empty = Obj::steal(kwargs ? PyTuple_New(0) : nullptr);
    // register_at_fork takes keyword arguments only, hence the empty tuple next to the dict.
    Obj r = Obj::steal(empty ? PyObject_Call(reg.get(), empty.get(), kwargs.get()) : nullptr);
    // Stays false after a failure, so the next init tries again.
    registered = static_cast<bool>(r);
    return registered;
}

// Prepares what the rest of this code looks up: the fork hook, class_loader, and the globals
// platform and config. It can run again after a failed init.
bool jvm_body() {
    if (!register_fork_hook()) return false;
    // Only a null is replaced, so a repeated run does not drop a loader that set_jvm_rest has
    // stored.
    if (!class_loader) class_loader = Py_NewRef(Py_None);
    Obj platform = Obj::steal(PyImport_ImportModule("platform"));
    if (!platform || !set_global(VDP_ID("platform"), platform.get())) return false;
    // from . import config, resolved through __package__
    Obj fromlist = Obj::steal(Py_BuildValue("(s)", "config"));
    // An empty name at level 1 means the package itself; the fromlist makes the import system load
    // config as its submodule if needed. The call returns the package, so config is fetched from
    // it below.
    Obj pkg = Obj::steal(
        fromlist ? PyImport_ImportModuleLevel("", g_module_dict, g_module_dict, fromlist.get(), 1)
                 : nullptr);
    if (!pkg) return false;
    Obj config = Obj::steal(PyObject_GetAttrString(pkg.get(), "config"));
    if (!config) {
        // Turns a missing attribute into the ImportError that the import statement would raise;
        // other errors stay as they are.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name %R", VDP_ID("config"));
        }
        return false;
    }
    if (!set_global(VDP_ID("config"), config.get())) return false;
    return def_function(&detach_spec);
}

// An overload of the function body above that shares its name. The spec picks the version with
// three parameters through the FuncBody type, while this one only defines the function in the
// module.
bool vardelpy_init_body() { return def_function(&vardelpy_init_spec); }

}  // namespace vdp
