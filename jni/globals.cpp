// The library's process-wide objects, defined in one file so that their order
// of construction, and so the reverse order of destruction at unload, is fixed.
#include "jni/kolvane.h"
#include "keylayout/keylayout.h"

// First the key map, then the bridge: at unload the bridge goes first.
KeyMap ScanCodeMap;

namespace Kolvane {

JavaVM* sVM = nullptr;

// Constructed with no Java object; its destructor, registered here, runs at
// unload and releases the object's global reference.
SystemManager gSystemManager;

}  // namespace Kolvane
