// The one instantiation the library uses, compiled once here.
#include "source/devices/cDeviceIterFactory.h"

#include "codegen/tInterfaceProxy_KestrelInterface.h"

namespace nKestrel_19_5 {

template class cVelaDeviceIterPassthrough<tInterfaceProxy_KestrelInterface>;
template class cDeviceIterFactory<tInterfaceProxy_KestrelInterface>;

}  // namespace nKestrel_19_5
