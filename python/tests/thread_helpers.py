"""Running a call on a fresh thread, for the thread-binding tests."""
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

    th = threading.Thread(target=target)
    th.start()
    th.join()
    return out
