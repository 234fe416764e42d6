import _korvel
import korvel


def test_version():
    assert _korvel.__version__ == "0.3.1"
    assert korvel.__version__ == "0.3.1"
