#include "Protocols/IdZLibCompressorBase.h"

// The base holds no state; this unit exists so that the class has a home in the library.
