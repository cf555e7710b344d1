// The surface under a committed triangle hit of a ray query, for the shaders
// that read the optical scene tables. The includer declares `positions`,
// `normals`, `texcoords`, `triangles`, `meshes`, `instances`
// (OpticalInstanceRecord) and `primitive_offsets`, and a struct Hit with at
// least the fields filled below; fields of its own it fills itself. Needs
// vector.glsl and shading_frame.glsl. A family without texture coordinates
// defines VORN_SCENE_HIT_NO_TEXCOORDS, one without the instances' first
// primitives VORN_SCENE_HIT_NO_PRIMITIVE_OFFSETS (its global primitive is -1),
// one that measures ranges from the hit VORN_SCENE_HIT_PRECISE_POSITION (the
// position rounded as the CPU module rounds it, without contraction),
// one whose meshes may lack normals VORN_SCENE_HIT_OPTIONAL_NORMALS (a mesh
// without normals has first normal -1). Without it every mesh has a normal
// per vertex, those of a mesh without normals padded with fourth word 1
// (pad_missing_normals); such a mesh shades with its geometric normal too.
#ifndef VORN_SCENE_HIT_GLSL
#define VORN_SCENE_HIT_GLSL

// False when q committed no triangle. Otherwise fills h for the ray
// origin + t direction and hands back the triangle's object-space corners and
// their texcoord records (for callers that need more of the triangle).
bool committed_scene_hit(rayQueryEXT q, vec3 origin, vec3 direction, out Hit h, out vec3 corners[3],
                         out vec4 corner_texcoords[3]) {
    if (rayQueryGetIntersectionTypeEXT(q, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return false;
    const float t = rayQueryGetIntersectionTEXT(q, true);
    const int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(q, true);
    const int primitive = rayQueryGetIntersectionPrimitiveIndexEXT(q, true);
    const vec2 bary = rayQueryGetIntersectionBarycentricsEXT(q, true);
    const OpticalInstanceRecord inst = instances[instance];
    const ivec4 mesh = meshes[inst.mesh.x];
    const uvec4 tri = triangles[mesh.z + primitive];
    const vec3 p0 = positions[mesh.x + int(tri.x)].xyz;
    const vec3 p1 = positions[mesh.x + int(tri.y)].xyz;
    const vec3 p2 = positions[mesh.x + int(tri.z)].xyz;
    const mat3 inverse_transpose = mat3(inst.rows[0].xyz, inst.rows[1].xyz, inst.rows[2].xyz);
    // The columns of this matrix are the stored rows, so v * M is M's rows times v.
    vec3 ng = cross(p1 - p0, p2 - p0) * inverse_transpose;
    ng = dot(ng, ng) > 0.0 ? ng / sqrt(dot(ng, ng)) : vec3(0.0, 0.0, 1.0);
#ifdef VORN_SCENE_HIT_OPTIONAL_NORMALS
    // A mesh without normals (first normal -1) shades with its geometric normal.
    const float w = 1.0 - bary.x - bary.y;
    vec3 ns = ng;
    if (mesh.y >= 0) {
        const vec3 n0 = normals[mesh.y + int(tri.x)].xyz;
        const vec3 n1 = normals[mesh.y + int(tri.y)].xyz;
        const vec3 n2 = normals[mesh.y + int(tri.z)].xyz;
        ns = (w * n0 + bary.x * n1 + bary.y * n2) * inverse_transpose;
    }
#else
    const vec4 n0 = normals[mesh.y + int(tri.x)];
    const vec3 n1 = normals[mesh.y + int(tri.y)].xyz;
    const vec3 n2 = normals[mesh.y + int(tri.z)].xyz;
    const float w = 1.0 - bary.x - bary.y;
    vec3 ns = n0.w != 0.0 ? ng : (w * n0.xyz + bary.x * n1 + bary.y * n2) * inverse_transpose;
#endif
#ifdef VORN_SCENE_HIT_NO_TEXCOORDS
    const vec4 t0 = vec4(0.0), t1 = vec4(0.0), t2 = vec4(0.0);
#else
    const vec4 t0 = texcoords[mesh.x + int(tri.x)];
    const vec4 t1 = texcoords[mesh.x + int(tri.y)];
    const vec4 t2 = texcoords[mesh.x + int(tri.z)];
#endif
    h.has_texcoord = t0.z != 0.0;
    h.texcoord = h.has_texcoord ? w * t0.xy + bary.x * t1.xy + bary.y * t2.xy : vec2(0.0);
    ns = dot(ns, ns) > 0.0 ? ns / sqrt(dot(ns, ns)) : vec3(0.0, 0.0, 1.0);
    h.back_face = false;
    if (dot(ng, direction) > 0.0) {
        h.back_face = true;
        ng = -ng;
    }
    if (dot(ns, ng) < 0.0) ns = -ns;
#ifdef VORN_SCENE_HIT_PRECISE_POSITION
    // Rounded as the CPU module rounds it, not contracted into a fused
    // multiply-add: a LiDAR range is measured from this point.
    precise const vec3 position = origin + t * direction;
    h.position = position;
#else
    h.position = origin + t * direction;
#endif
    h.normal = ns;
    h.geometric_normal = ng;
    h.material = mesh.w;
    // The table holds the triangles in the structure's order; w is the mesh's own number.
    h.primitive = int(tri.w);
#ifdef VORN_SCENE_HIT_NO_PRIMITIVE_OFFSETS
    h.global_primitive = -1;
#else
    h.global_primitive = primitive_offsets[instance] + h.primitive;
#endif
    h.instance = instance;
    corners[0] = p0;
    corners[1] = p1;
    corners[2] = p2;
    corner_texcoords[0] = t0;
    corner_texcoords[1] = t1;
    corner_texcoords[2] = t2;
    return true;
}

// The orthonormal frame (t, b, n) around a hit's shading normal n.
struct Frame {
    vec3 t, b, n;
};
Frame shading_frame(vec3 n) {
    Frame f;
    f.n = n;
    f.b = shading_frame_bitangent(n);
    f.t = cross3(f.b, n);
    return f;
}
vec3 to_local(Frame f, vec3 v) { return vec3(dot3(v, f.t), dot3(v, f.b), dot3(v, f.n)); }
vec3 to_world(Frame f, vec3 v) { return f.t * v.x + f.b * v.y + f.n * v.z; }

#endif
