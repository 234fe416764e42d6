"""Helpers shared by several test modules."""
import gc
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
