// The shared identifiers of the component model, defined once for the engine and everything that links
// it: here, in the lowest library whose code compares them (the script components), so that any link
// order of the static libraries finds them.
#include "sdk/VeltorIdDefinitions.h"
