# Builds a game pack of a project with the engine's own packer:
#   --path PROJECT --script pack.gd -- OUTPUT.pck FILE...
# Each FILE (relative to the project) is stored as res://FILE, beside the
# project's settings in the binary form the engine reads from a main pack
# (it reads no project.godot there). Quits with 0 when the pack is written.
extends SceneTree


func _init():
	quit(_pack(Array(OS.get_cmdline_args())))


func _pack(args):
	var start = args.find("--")
	if start < 0 or args.size() < start + 3:
		printerr("usage: --path PROJECT --script pack.gd -- OUTPUT.pck FILE...")
		return 1
	var output = args[start + 1]
	var settings = output + ".project.binary"
	if ProjectSettings.save_custom(settings) != OK:
		printerr("pack: cannot write " + settings)
		return 1
	var packer = PCKPacker.new()
	var ok = packer.pck_start(output) == OK
	ok = ok and packer.add_file("res://project.binary", settings) == OK
	for name in args.slice(start + 2, args.size() - 1):
		if ok and packer.add_file("res://" + name, ProjectSettings.globalize_path("res://" + name)) != OK:
			printerr("pack: cannot add " + name)
			ok = false
	ok = ok and packer.flush(false) == OK
	Directory.new().remove(settings)
	if not ok:
		printerr("pack: cannot write " + output)
		return 1
	return 0
