// The pointer meta-types under which the shell's models hand their objects to QML and variants.
#pragma once

// Registers them; the first call does the work, later ones return at once.
void registerShellMetaTypes();
