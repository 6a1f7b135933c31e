#pragma once
// IFC user data a JSON form asks for, laid over the data held: what the form changed is
// changed, and everything else keeps what the XML holds beside the form (descriptions,
// definitions, how value types are named and what they inherit, display names, elements of
// other names, the order and place of every element). A value the form changed takes its own
// display text unless the form changed that too: no display text of the old value stays under
// the new one. A change that cannot be made without losing what the form leaves out of the
// part it changes is refused, naming the part.

#include <json/value.h>
#include <tinyxml.h>

#include <string>

namespace IFCUserDataJsonMerge
{
// Lays built (the data the JSON posted shows, as IFCUserDataJsonReader::Read builds it from
// nothing) over result (a copy of the data held, brought into place as a view brings it),
// changing only what differs. json is the form posted: a member it does not give at its top
// ("psets", "updated", "attributes") leaves that part as held. Throws KXException "The MEMBER
// is not taken: PATH …" for a change that would lose what the form leaves out; result is
// then partly changed and must be dropped.
void Lay(TiXmlElement& result, const TiXmlElement& built, const Json::Value& json, const std::string& member);
} // namespace IFCUserDataJsonMerge
