"""Attaching and detaching threads."""
import threading

import pytest

import java.vardelpy as vp


def test_second_set_jvm_refused(testext):
    with pytest.raises(Exception, match="^set_jvm cannot be called more than once$"):
        testext.hand_over()


def test_threading_threads_are_detached(testext):
    refs = []
    t = threading.Thread(target=lambda: refs.append(testext.current_thread()))
    t.start()
    t.join()
    assert not testext.is_alive(refs[0])


def test_thread_detached_when_target_raises(testext):
    refs = []
    errors = []

    def target():
        refs.append(testext.current_thread())
        raise ValueError("boom")

    original_hook = threading.excepthook
    threading.excepthook = lambda args: errors.append(args.exc_type)
    try:
        t = threading.Thread(target=target)
        t.start()
        t.join()
    finally:
        threading.excepthook = original_hook
    assert errors == [ValueError]
    assert not testext.is_alive(refs[0])


def test_original_bootstrap_raising(testext):
    attached = []

    def failing(self):
        testext.current_thread()
        attached.append(testext.is_attached())
        raise KeyError("inner")

    result = []

    def run():
        # Swapped only once this thread runs: the thread's own bootstrap reads the global too.
        original = vp.Thread_bootstrap_inner_original
        vp.Thread_bootstrap_inner_original = failing
        try:
            vp.Thread_bootstrap_inner(None)
        except KeyError as e:
            result.append((e, testext.is_attached()))
            tb = e.__traceback__
            names = []
            while tb:
                names.append(tb.tb_frame.f_code.co_name)
                tb = tb.tb_next
            result.append(names)
        finally:
            vp.Thread_bootstrap_inner_original = original

    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert attached == [True]
    (err, still_attached), names = result
    assert still_attached is False
    assert "java.vardelpy.Thread_bootstrap_inner" in names


def test_detach_and_reattach(testext):
    out = []

    def run():
        testext.current_thread()
        out.append(testext.is_attached())
        vp.detach()
        out.append(testext.is_attached())
        vp.detach()  # detaching a detached thread is harmless

    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert out == [True, False]


def test_attached_thread_gets_bridge_class_loader(jvm):
    # Libraries find classes, drivers and services through the context class loader.
    Thread = vp.jclass("java.lang.Thread")
    main_loader = Thread.currentThread().getContextClassLoader()
    results = []

    def target():
        loader = Thread.currentThread().getContextClassLoader()
        Class = vp.jclass("java.lang.Class")
        results.append((loader, Class.forName("com.vardel.test.MendsFixture", True, loader),
                        vp.jclass("java.sql.DriverManager").getConnection("jdbc:vardeltest:t")))

    t = threading.Thread(target=target)
    t.start()
    t.join()
    loader, cls, connection = results[0]
    assert loader is not None
    assert loader.equals(vp.jclass("com.vardel.python.Python").getClass().getClassLoader())
    assert loader.equals(main_loader)
    assert cls.getName() == "com.vardel.test.MendsFixture"
    assert connection.toString() == "jdbc:vardeltest:t"
