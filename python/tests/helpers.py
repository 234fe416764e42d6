"""Helpers shared by several test modules."""
import gc
import subprocess
import sys
import threading


def run_in_thread(fn):
    """Call fn on a new thread; {"value": result} or {"error": exception}.

    BaseException is caught too: the fault raised for a thread-bound object
    used from another thread is not an Exception.
    """
    out = {}

    def target():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: B902 - InternalFault is a BaseException
            out["error"] = e

    # Garbage of earlier tests can hold thread-bound objects in reference
    # cycles; collect it here, on their own thread, not on the new one.
    gc.collect()
    th = threading.Thread(target=target)
    th.start()
    th.join()
    return out


def trace_columns(trace):
    """{name: values as a list of floats} for every variable of a trace."""
    return {name: trace[name].tolist() for name in trace.variables}


_SMALL_STACK_RUNNER = """
import sys, threading, traceback
threading.stack_size({stack})
failed = []


def body():
    scope = {{}}
    try:
        exec(compile({code!r}, "<case>", "exec"), scope)
    except BaseException:
        traceback.print_exc()
        failed.append(True)
    finally:
        scope.clear()  # thread-bound objects are freed on their own thread


th = threading.Thread(target=body)
th.start()
th.join()
sys.exit(1 if failed else 0)
"""


def run_on_small_stack(code, stack=1 << 20):
    """Run the Python source `code` in a new interpreter, on a thread whose
    stack holds `stack` bytes (1 MiB by default).

    A crash there, such as a stack overflow, ends only that interpreter, so a
    regression fails the calling test instead of ending the test run. Returns
    the CompletedProcess: return code 0 when the code ran to its end, 1 with
    the traceback in stderr when it raised, another code when it crashed.
    """
    script = _SMALL_STACK_RUNNER.format(stack=stack, code=code)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=300)
