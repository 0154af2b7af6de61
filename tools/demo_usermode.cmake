# The user-mode step: the model machine and the medpanel stand-in; edidparse, installkit and modehelper are
# loaded by name (the demo target already depends on them).
list(APPEND DEMO_LIBS platform_user medpanel)
