"""A first look at korvel."""

import korvel

print("korvel", korvel.__version__)
print("exports:", ", ".join(korvel.__all__))
